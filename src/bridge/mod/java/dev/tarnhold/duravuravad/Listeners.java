package dev.tarnhold.duravuravad;

import de.maxhenkel.voicechat.api.ServerPlayer;
import de.maxhenkel.voicechat.api.VoicechatConnection;
import de.maxhenkel.voicechat.api.VoicechatServerApi;
import de.maxhenkel.voicechat.api.audiochannel.StaticAudioChannel;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.util.Map;
import java.util.Set;
import java.util.UUID;
import java.util.concurrent.ConcurrentHashMap;

/**
 * The players connected to voice chat and which of them hear the music: one shared static
 * channel with targets where the voice-chat mod offers that (2.6 and later), else one
 * static channel per player. Calls older versions lack are probed by reflection, and every
 * LinkageError is caught, so an older voice-chat mod never brings the server down.
 */
final class Listeners implements AudioEngine.Sink {
    static final String CATEGORY = "tarnhold_music";
    static final UUID SHARED_ID = nameUuid("tarnhold_duravuravad:music");

    private static final class Player {
        final UUID id;
        final VoicechatConnection connection;
        final String name;

        Player(UUID id, VoicechatConnection connection, String name) {
            this.id = id;
            this.connection = connection;
            this.name = name;
        }

        String label() {
            return name == null ? id.toString() : name + "（" + id + "）";
        }
    }

    private final VoicechatServerApi api;
    final boolean multiTarget;
    final boolean bypassSupported;
    private final Map<UUID, Player> players = new ConcurrentHashMap<>();
    private final Set<UUID> targets = ConcurrentHashMap.newKeySet();
    private final Map<UUID, StaticAudioChannel> perPlayer = new ConcurrentHashMap<>();
    private volatile StaticAudioChannel shared;
    private volatile boolean sharedFailed;
    private volatile BridgeConfig config;
    private volatile boolean bypass = true;

    Listeners(VoicechatServerApi api) {
        this.api = api;
        this.multiTarget = has(api.getClass(), "createStaticAudioChannel", UUID.class)
                && has(StaticAudioChannel.class, "addTarget", VoicechatConnection.class)
                && has(StaticAudioChannel.class, "removeTarget", VoicechatConnection.class);
        this.bypassSupported = has(StaticAudioChannel.class, "setBypassGroupIsolation", boolean.class);
    }

    String modeText() {
        return multiTarget ? "多目标静态通道（SVC 2.6 及以上）" : "每位听众一个静态通道（旧版 SVC 兼容模式）";
    }

    /** Opens the shared channel in multi-target mode; false when that failed. */
    boolean openShared() {
        if (!multiTarget || shared != null) return true;
        if (sharedFailed) return false;
        StaticAudioChannel ch;
        try {
            ch = api.createStaticAudioChannel(SHARED_ID);
        } catch (Throwable e) {
            sharedFailed = true;
            Log.error("创建静态音频通道失败", e);
            return false;
        }
        if (ch == null) {
            sharedFailed = true;
            Log.warn("SVC 没有返回静态音频通道（语音服务器可能没在运行），音乐推送不可用");
            return false;
        }
        prepare(ch);
        shared = ch;
        return true;
    }

    void reconfigure(BridgeConfig c) {
        boolean old = bypass;
        config = c;
        bypass = c.bypassGroupIsolation;
        if (old != bypass) {
            if (shared != null) setBypass(shared);
            for (StaticAudioChannel ch : perPlayer.values()) setBypass(ch);
        }
        for (Player p : players.values()) test(p, false);
    }

    void connected(VoicechatConnection connection) {
        ServerPlayer sp = connection.getPlayer();
        UUID id = sp.getUuid();
        Player earlier = players.get(id);
        String name = nameOf(sp);
        if (name == null && earlier != null) name = earlier.name;
        if (earlier != null) untarget(earlier);
        Player p = new Player(id, connection, name);
        players.put(id, p);
        String note = test(p, true);
        Log.info("玩家连上语音：" + p.label() + note + "，当前听众 " + count() + " 位");
    }

    void disconnected(UUID id) {
        Player p = players.remove(id);
        if (p == null) return;
        untarget(p);
        Log.info("玩家断开语音：" + p.label() + "，当前听众 " + count() + " 位");
    }

    /** Makes the player a target or takes them out; the note for the connect log line. */
    private String test(Player p, boolean fresh) {
        BridgeConfig c = config;
        if (c != null && c.excludes(p.id, p.name)) {
            untarget(p);
            return "（在排除名单里，不推送）";
        }
        if (targets.contains(p.id) && !fresh) return "";
        if (multiTarget) {
            if (!openShared()) return "（推送通道不可用，见上面的错误）";
            try {
                shared.addTarget(p.connection);
            } catch (Throwable e) {
                Log.error("为 " + p.label() + " 建立静态音频通道失败", e);
                return "（推送通道不可用，见上面的错误）";
            }
        } else {
            StaticAudioChannel ch;
            try {
                ch = api.createStaticAudioChannel(nameUuid("tarnhold_duravuravad:" + p.id),
                        p.connection.getPlayer().getServerLevel(), p.connection);
            } catch (Throwable e) {
                Log.error("为 " + p.label() + " 建立静态音频通道失败", e);
                return "（推送通道不可用，见上面的错误）";
            }
            if (ch == null) {
                Log.warn("SVC 没有为 " + p.label() + " 建立静态音频通道");
                return "（推送通道不可用，见上面的错误）";
            }
            prepare(ch);
            perPlayer.put(p.id, ch);
        }
        targets.add(p.id);
        return "";
    }

    private void untarget(Player p) {
        if (!targets.remove(p.id)) return;
        if (multiTarget) {
            StaticAudioChannel ch = shared;
            if (ch != null) {
                try {
                    ch.removeTarget(p.connection);
                } catch (Throwable e) {
                    Log.error("移除听众时出错", e);
                }
            }
        } else {
            perPlayer.remove(p.id);
        }
    }

    private void prepare(StaticAudioChannel ch) {
        try {
            ch.setCategory(CATEGORY);
        } catch (Throwable e) {
            Log.error("设置音量分类失败", e);
        }
        setBypass(ch);
    }

    private void setBypass(StaticAudioChannel ch) {
        if (!bypassSupported) return;
        try {
            ch.setBypassGroupIsolation(bypass);
        } catch (Throwable e) {
            Log.error("设置隔离群组选项失败", e);
        }
    }

    @Override
    public int count() {
        return targets.size();
    }

    @Override
    public void send(byte[] opus) {
        if (targets.isEmpty()) return;
        try {
            if (multiTarget) {
                StaticAudioChannel ch = shared;
                if (ch != null) ch.send(opus);
            } else {
                for (StaticAudioChannel ch : perPlayer.values()) {
                    if (!ch.isClosed()) ch.send(opus);
                }
            }
        } catch (Throwable e) {
            Log.error("发送音频时出错", e);
        }
    }

    @Override
    public void flush() {
        try {
            if (shared != null) shared.flush();
            for (StaticAudioChannel ch : perPlayer.values()) ch.flush();
        } catch (Throwable e) {
            Log.error("通知客户端收尾时出错", e);
        }
    }

    void close() {
        StaticAudioChannel ch = shared;
        if (ch != null) {
            try {
                ch.clearTargets();
            } catch (Throwable e) {
                Log.error("清空听众时出错", e);
            }
        }
        shared = null;
        perPlayer.clear();
        targets.clear();
        players.clear();
    }

    static UUID nameUuid(String name) {
        return UUID.nameUUIDFromBytes(name.getBytes(StandardCharsets.UTF_8));
    }

    private static boolean has(Class<?> type, String name, Class<?>... args) {
        try {
            type.getMethod(name, args);
            return true;
        } catch (Throwable e) {
            return false;
        }
    }

    /** The player's name from the game profile of the game's own player object, or null. */
    static String nameOf(ServerPlayer sp) {
        try {
            Object game = sp.getPlayer();
            if (game == null) return null;
            Object profile = call(game, "getGameProfile", "m_36316_");
            if (profile == null) return null;
            Object name = call(profile, "getName", "name");
            return name instanceof String && !((String) name).isEmpty() ? (String) name : null;
        } catch (Throwable e) {
            return null;
        }
    }

    private static Object call(Object target, String... names) {
        for (String n : names) {
            try {
                Method m = target.getClass().getMethod(n);
                return m.invoke(target);
            } catch (Throwable ignored) {
                // try the next name
            }
        }
        return null;
    }
}
