package dev.tarnhold.duravuravad;

import de.maxhenkel.voicechat.api.opus.OpusEncoder;
import java.util.ArrayDeque;
import java.util.concurrent.atomic.AtomicLong;

/**
 * Paces the audio: one 20 ms frame a step, from the broadcast's queue (with pre-buffering
 * and a bounded latency) or the self-test tone, encoded with Opus and handed to the listeners.
 */
final class AudioEngine {
    static final long FRAME_NANOS = 20_000_000L;
    static final int PREBUFFER_FRAMES = 3;
    static final int MAX_BUFFER_FRAMES = 10;
    static final int HIGH_WATER_FRAMES = 5;
    static final int HIGH_WATER_STEPS = 50;
    static final int IDLE_STEPS_BEFORE_FLUSH = 5;
    private static final long MAX_LAG_NANOS = 100_000_000L;
    private static final long FAILURE_LOG_NANOS = 30_000_000_000L;

    /** One set of counters; the per-link set is reset per link, the window set per report. */
    static final class Counters {
        final AtomicLong received = new AtomicLong();
        final AtomicLong played = new AtomicLong();
        final AtomicLong sent = new AtomicLong();
        final AtomicLong encodedBytes = new AtomicLong();
        final AtomicLong dropped = new AtomicLong();
        final AtomicLong underruns = new AtomicLong();

        void reset() {
            received.set(0);
            played.set(0);
            sent.set(0);
            encodedBytes.set(0);
            dropped.set(0);
            underruns.set(0);
        }
    }

    /** Where encoded frames go. */
    interface Sink {
        int count();

        void send(byte[] opus);

        void flush();
    }

    final Counters link = new Counters();
    final Counters window = new Counters();

    private final Sink sink;
    private final OpusEncoder encoder;
    private final SelfTestTone tone = new SelfTestTone();
    private final Object lock = new Object();
    private final ArrayDeque<short[]> queue = new ArrayDeque<>();
    private boolean buffering = true;
    private int highSteps;
    private volatile boolean linkActive;
    private volatile boolean selftest;
    private volatile boolean pushing;
    private int idleSteps;
    private volatile int source = Protocol.SOURCE_NONE;
    private long failures;
    private long lastFailureLog = Long.MIN_VALUE / 2;
    private volatile Thread thread;

    AudioEngine(Sink sink, OpusEncoder encoder) {
        this.sink = sink;
        this.encoder = encoder;
    }

    /** A frame from the link. */
    void offer(short[] frame) {
        link.received.incrementAndGet();
        window.received.incrementAndGet();
        synchronized (lock) {
            if (queue.size() >= MAX_BUFFER_FRAMES) {
                queue.poll();
                countDropped();
            }
            queue.add(frame);
        }
    }

    void linkStarted() {
        synchronized (lock) {
            queue.clear();
            link.reset();
            buffering = true;
            highSteps = 0;
            linkActive = true;
        }
    }

    /** The link is gone: what is still queued plays out without pre-buffering. */
    void linkEnded() {
        synchronized (lock) {
            linkActive = false;
            buffering = false;
        }
    }

    boolean linkActive() {
        return linkActive;
    }

    void setSelftest(boolean on) {
        synchronized (lock) {
            if (on && !selftest) tone.restart();
            selftest = on;
        }
    }

    boolean selftest() {
        return selftest;
    }

    int buffered() {
        synchronized (lock) {
            return queue.size();
        }
    }

    /** The source being pushed; none when nothing is. */
    int currentSource() {
        return pushing ? source : Protocol.SOURCE_NONE;
    }

    void start() {
        Thread t = new Thread(this::run, "tarnhold-duravuravad-audio");
        t.setDaemon(true);
        thread = t;
        t.start();
    }

    /** Stops the audio thread (waiting up to 2 s) and closes the encoder. */
    void stop() {
        Thread t = thread;
        thread = null;
        if (t != null) {
            t.interrupt();
            try {
                t.join(2000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        if (encoder != null) {
            try {
                encoder.close();
            } catch (Throwable e) {
                Log.error("关闭 Opus 编码器时出错", e);
            }
        }
    }

    private void run() {
        long next = System.nanoTime();
        while (thread == Thread.currentThread()) {
            try {
                step();
            } catch (Throwable e) {
                Log.error("音频处理出错", e);
            }
            next += FRAME_NANOS;
            long now = System.nanoTime();
            if (now - next > MAX_LAG_NANOS) next = now;
            long wait = next - now;
            if (wait > 0) {
                try {
                    Thread.sleep(wait / 1_000_000L, (int) (wait % 1_000_000L));
                } catch (InterruptedException e) {
                    return;
                }
            }
        }
    }

    /** One 20 ms step. */
    void step() {
        short[] frame = null;
        int src = Protocol.SOURCE_NONE;
        synchronized (lock) {
            if (!queue.isEmpty()) {
                if (!(buffering && linkActive && queue.size() < PREBUFFER_FRAMES)) {
                    buffering = false;
                    if (queue.size() > HIGH_WATER_FRAMES) {
                        if (++highSteps >= HIGH_WATER_STEPS) {
                            queue.poll();
                            countDropped();
                            highSteps = 0;
                        }
                    } else {
                        highSteps = 0;
                    }
                    frame = queue.poll();
                    src = Protocol.SOURCE_BROADCAST;
                }
            } else if (linkActive) {
                if (!buffering && pushing) {
                    link.underruns.incrementAndGet();
                    window.underruns.incrementAndGet();
                }
                buffering = true;
            } else if (selftest) {
                frame = tone.next();
                src = Protocol.SOURCE_SELFTEST;
            }
        }
        if (frame == null) {
            idle();
            return;
        }
        idleSteps = 0;
        if (encoder == null) return;
        byte[] opus;
        try {
            opus = encoder.encode(frame);
        } catch (Throwable e) {
            encodeFailed("Opus 编码失败", e);
            return;
        }
        if (opus == null || opus.length == 0) {
            encodeFailed("Opus 编码器返回了空数据", null);
            return;
        }
        int listeners = sink.count();
        if (!pushing || src != source) {
            Log.info((pushing ? "音源切换为" : "开始推送音频，音源：") + sourceName(src)
                    + "；Opus 编码正常（960 个采样 → " + opus.length + " 字节）；当前听众 " + listeners + " 位"
                    + (listeners == 0 ? "（没有听众时只编码不发送）" : ""));
        }
        pushing = true;
        source = src;
        window.played.incrementAndGet();
        window.encodedBytes.addAndGet(opus.length);
        if (src == Protocol.SOURCE_BROADCAST) {
            link.played.incrementAndGet();
            link.encodedBytes.addAndGet(opus.length);
        }
        if (listeners > 0) {
            sink.send(opus);
            window.sent.incrementAndGet();
            if (src == Protocol.SOURCE_BROADCAST) link.sent.incrementAndGet();
        }
    }

    private void idle() {
        if (!pushing) return;
        if (++idleSteps < IDLE_STEPS_BEFORE_FLUSH) return;
        pushing = false;
        idleSteps = 0;
        sink.flush();
        resetEncoder();
        Log.info("音频暂停（" + sourceName(source) + "，100 毫秒没有新数据），已通知客户端收尾");
    }

    private void encodeFailed(String what, Throwable e) {
        failures++;
        long now = System.nanoTime();
        if (now - lastFailureLog >= FAILURE_LOG_NANOS) {
            lastFailureLog = now;
            String msg = what + "（累计 " + failures + " 次）";
            if (e != null) {
                Log.error(msg, e);
            } else {
                Log.warn(msg);
            }
        }
        resetEncoder();
    }

    private void resetEncoder() {
        if (encoder == null) return;
        try {
            encoder.resetState();
        } catch (Throwable e) {
            Log.error("重置 Opus 编码器时出错", e);
        }
    }

    private void countDropped() {
        link.dropped.incrementAndGet();
        window.dropped.incrementAndGet();
    }

    static String sourceName(int src) {
        switch (src) {
            case Protocol.SOURCE_BROADCAST:
                return "广播";
            case Protocol.SOURCE_SELFTEST:
                return "自测音";
            default:
                return "无";
        }
    }
}
