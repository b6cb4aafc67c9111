package dev.tarnhold.duravuravad;

import java.lang.reflect.Method;
import java.text.SimpleDateFormat;
import java.util.Date;

/**
 * The mod's log: the server's log4j under the logger "tarnhold_duravuravad" when it is
 * there (found by reflection, so the mod needs no logging library to compile), else
 * standard output, which the system property tarnhold.duravuravad.stdoutLog=true forces.
 */
final class Log {
    static final String NAME = "tarnhold_duravuravad";

    private static final Object LOGGER;
    private static final Method INFO;
    private static final Method WARN;
    private static final Method ERROR;

    static {
        Object logger = null;
        Method info = null, warn = null, error = null;
        if (!Boolean.getBoolean("tarnhold.duravuravad.stdoutLog")) {
            try {
                Class<?> manager = Class.forName("org.apache.logging.log4j.LogManager");
                logger = manager.getMethod("getLogger", String.class).invoke(null, NAME);
                Class<?> type = Class.forName("org.apache.logging.log4j.Logger");
                info = type.getMethod("info", String.class);
                warn = type.getMethod("warn", String.class);
                error = type.getMethod("error", String.class, Throwable.class);
            } catch (Throwable t) {
                logger = null;
            }
        }
        LOGGER = logger;
        INFO = info;
        WARN = warn;
        ERROR = error;
    }

    private Log() {}

    static void info(String msg) {
        write(INFO, "INFO", msg, null);
    }

    static void warn(String msg) {
        write(WARN, "WARN", msg, null);
    }

    static void error(String msg, Throwable t) {
        write(ERROR, "ERROR", msg, t);
    }

    private static void write(Method m, String level, String msg, Throwable t) {
        if (LOGGER != null && m != null) {
            try {
                if (m == ERROR) {
                    m.invoke(LOGGER, msg, t);
                } else {
                    m.invoke(LOGGER, msg);
                }
                return;
            } catch (Throwable ignored) {
                // fall through to standard output
            }
        }
        String time = new SimpleDateFormat("HH:mm:ss.SSS").format(new Date());
        synchronized (System.out) {
            System.out.println("[" + time + "] [" + level + "] [" + NAME + "] " + msg);
            if (t != null) t.printStackTrace(System.out);
            System.out.flush();
        }
    }
}
