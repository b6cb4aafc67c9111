package dev.tarnhold.duravuravad;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Locale;
import java.util.Properties;
import java.util.Set;
import java.util.UUID;
import java.util.regex.Pattern;

/** The mod's settings from config/tarnhold/duravuravad.properties, which the program writes. */
final class BridgeConfig {
    static final int DEFAULT_PORT = 24470;
    static final int MIN_TOKEN = 16;

    private static final Pattern SEPARATORS = Pattern.compile("[,，;；\\s]+", Pattern.UNICODE_CHARACTER_CLASS);
    private static final Pattern HEX32 = Pattern.compile("[0-9a-fA-F]{32}");
    private static final Pattern DASHED =
            Pattern.compile("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");

    final boolean enabled;
    final int port;
    final String rawPort;
    final String token;
    final Set<String> excludedNames;
    final Set<UUID> excludedIds;
    final boolean selftest;
    final boolean bypassGroupIsolation;

    private BridgeConfig(Properties p) {
        enabled = yesNo(get(p, "enabled"), false);
        rawPort = get(p, "port");
        port = parsePort(rawPort);
        token = get(p, "token");
        Set<String> names = new LinkedHashSet<>();
        Set<UUID> ids = new LinkedHashSet<>();
        for (String item : SEPARATORS.split(get(p, "exclude"))) {
            if (item.isEmpty()) continue;
            UUID id = uuidOf(item);
            if (id != null) {
                ids.add(id);
            } else {
                names.add(item.toLowerCase(Locale.ROOT));
            }
        }
        excludedNames = Collections.unmodifiableSet(names);
        excludedIds = Collections.unmodifiableSet(ids);
        selftest = yesNo(get(p, "selftest"), false);
        bypassGroupIsolation = yesNo(get(p, "bypass_group_isolation"), true);
    }

    /** Parses the file's bytes (UTF-8, a leading byte-order mark dropped). */
    static BridgeConfig parse(byte[] data) {
        Properties p = new Properties();
        int skip = data.length >= 3 && (data[0] & 0xFF) == 0xEF && (data[1] & 0xFF) == 0xBB
                        && (data[2] & 0xFF) == 0xBF ? 3 : 0;
        try {
            p.load(new InputStreamReader(
                    new ByteArrayInputStream(data, skip, data.length - skip), StandardCharsets.UTF_8));
        } catch (IOException | IllegalArgumentException e) {
            // A malformed escape leaves the keys read so far.
        }
        return new BridgeConfig(p);
    }

    /** The file: the system property tarnhold.duravuravad.config, else under the working folder. */
    static Path location() {
        String prop = System.getProperty("tarnhold.duravuravad.config");
        if (prop != null && !prop.trim().isEmpty()) return Paths.get(prop.trim());
        return Paths.get("config", "tarnhold", "duravuravad.properties");
    }

    /** The first settings problem while enabled, or null. */
    String problem() {
        if (!enabled) return null;
        if (port < 1024 || port > 65535) {
            return "port 必须是 1024 到 65535 之间的数字（现在是 \"" + rawPort + "\"）";
        }
        if (token.length() < MIN_TOKEN) {
            return "token 至少要 " + MIN_TOKEN + " 个字符（现在是 " + token.length() + " 个）";
        }
        return null;
    }

    boolean excludes(UUID id, String name) {
        if (id != null && excludedIds.contains(id)) return true;
        return name != null && excludedNames.contains(name.toLowerCase(Locale.ROOT));
    }

    /** Names, then UUIDs, joined by "、"; "无" when none. */
    String exclusionsText() {
        List<String> all = new ArrayList<>(excludedNames);
        for (UUID id : excludedIds) all.add(id.toString());
        return all.isEmpty() ? "无" : String.join("、", all);
    }

    /** The file written when none is there at start, with a fresh token. */
    static String template() {
        String nl = System.lineSeparator();
        StringBuilder sb = new StringBuilder();
        String[] lines = {
            "# Tarnhold 音乐共享桥接模组（tarnhold_duravuravad）的配置。",
            "# 通常由 Tarnhold 自动写入；也可以手动改，保存后约 2 秒内生效，不用重启服务器。",
            "",
            "# 是否在本机打开音乐共享端口。只监听 127.0.0.1，别的电脑连不进来。",
            "enabled=false",
            "# 端口（1024 到 65535）",
            "port=" + DEFAULT_PORT,
            "# 共享令牌：发送端握手时要带上它，至少 " + MIN_TOKEN + " 个字符。",
            "token=" + newToken(),
            "# 不推送音乐的玩家，填名字或 UUID，多个用英文逗号隔开。",
            "# 比如房主就在开服的这台电脑上玩，本来就听得到原声，把自己填进来可以避免听到两遍（回声）。",
            "exclude=",
            "# 自测模式：没有广播连接时，持续给所有装了 SVC 的玩家播放测试音。测完记得改回 false。",
            "selftest=false",
            "# 处在\"隔离\"类型语音群组里的玩家是否也能听到音乐。",
            "bypass_group_isolation=true",
        };
        for (String l : lines) sb.append(l).append(nl);
        return sb.toString();
    }

    static String newToken() {
        byte[] b = new byte[16];
        new SecureRandom().nextBytes(b);
        StringBuilder sb = new StringBuilder();
        for (byte x : b) sb.append(String.format("%02x", x & 0xFF));
        return sb.toString();
    }

    private static String get(Properties p, String key) {
        String v = p.getProperty(key);
        return v == null ? "" : v.trim();
    }

    static boolean yesNo(String v, boolean fallback) {
        String w = v.toLowerCase(Locale.ROOT);
        if (w.equals("true") || w.equals("1") || w.equals("yes") || w.equals("on")) return true;
        if (w.equals("false") || w.equals("0") || w.equals("no") || w.equals("off")) return false;
        return fallback;
    }

    private static int parsePort(String v) {
        if (v.isEmpty()) return DEFAULT_PORT;
        try {
            return Integer.parseInt(v);
        } catch (NumberFormatException e) {
            return -1;
        }
    }

    static UUID uuidOf(String item) {
        String s = item;
        if (HEX32.matcher(s).matches()) {
            s = s.substring(0, 8) + "-" + s.substring(8, 12) + "-" + s.substring(12, 16) + "-"
                    + s.substring(16, 20) + "-" + s.substring(20);
        } else if (!DASHED.matcher(s).matches()) {
            return null;
        }
        try {
            return UUID.fromString(s);
        } catch (IllegalArgumentException e) {
            return null;
        }
    }
}
