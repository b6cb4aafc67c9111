package dev.tarnhold.duravuravad;

import de.maxhenkel.voicechat.api.VoicechatConnection;
import de.maxhenkel.voicechat.api.VoicechatServerApi;
import de.maxhenkel.voicechat.api.VolumeCategory;
import de.maxhenkel.voicechat.api.opus.OpusEncoder;
import de.maxhenkel.voicechat.api.opus.OpusEncoderMode;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.UUID;

/** One running music bridge per voice server: settings, audio engine, link port and listeners. */
final class DuravUravad {
    static final String VERSION = "0.2.0";
    static final long UPKEEP_MS = 2000;
    static final long REREAD_MS = 150;
    static final int REPORT_EVERY = 15;

    private final Path path;
    private final Listeners listeners;
    private final AudioEngine engine;
    private final ControlServer server;
    private volatile boolean stopping;
    private volatile Thread upkeep;
    private byte[] applied;
    private BridgeConfig config;
    private String lastReadError;
    private boolean warnedMissing;
    private int passes;

    DuravUravad(VoicechatServerApi api) {
        this(api, BridgeConfig.location());
    }

    DuravUravad(VoicechatServerApi api, Path path) {
        this.path = path;
        listeners = new Listeners(api);
        Log.info("语音服务器已启动，初始化音乐共享（推送方式：" + listeners.modeText() + "）");
        try {
            VolumeCategory category = api.volumeCategoryBuilder()
                    .setId(Listeners.CATEGORY)
                    .setName("Tarnhold 音乐共享")
                    .setDescription("Tarnhold 房主共享的音乐。拉到 0 只静音音乐，不影响别人说话。")
                    .setIcon(Icon.image())
                    .build();
            api.registerVolumeCategory(category);
            Log.info("已注册音量分类 " + Listeners.CATEGORY);
        } catch (Throwable e) {
            Log.error("注册音量分类失败（音乐照样能推，只是玩家没法单独调音量）", e);
        }
        listeners.openShared();
        OpusEncoder encoder = null;
        try {
            encoder = api.createEncoder(OpusEncoderMode.AUDIO);
            if (encoder == null) Log.warn("创建 Opus 编码器失败，音乐共享不可用");
        } catch (Throwable e) {
            Log.error("创建 Opus 编码器失败，音乐共享不可用", e);
        }
        engine = new AudioEngine(listeners, encoder);
        server = new ControlServer(engine, listeners, VERSION);
        load(true);
        engine.start();
        Thread t = new Thread(this::upkeepLoop, "tarnhold-duravuravad-upkeep");
        t.setDaemon(true);
        upkeep = t;
        t.start();
    }

    boolean stopping() {
        return stopping;
    }

    /** The port bound now, or -1 (for tests). */
    int boundPort() {
        return server.boundPort();
    }

    /** The audio engine, whose counters say where each frame went (for tests). */
    AudioEngine engine() {
        return engine;
    }

    void playerConnected(VoicechatConnection c) {
        if (!stopping) listeners.connected(c);
    }

    void playerDisconnected(UUID id) {
        if (!stopping) listeners.disconnected(id);
    }

    void shutdown(String reason) {
        stopping = true;
        Thread t = upkeep;
        upkeep = null;
        if (t != null) {
            t.interrupt();
            try {
                t.join(2000);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }
        server.close(reason);
        engine.stop();
        listeners.close();
        Log.info("音乐共享已停止（" + reason + "）");
    }

    private void upkeepLoop() {
        while (upkeep == Thread.currentThread()) {
            try {
                Thread.sleep(UPKEEP_MS);
            } catch (InterruptedException e) {
                return;
            }
            try {
                load(false);
                server.tick();
                if (++passes % REPORT_EVERY == 0) report();
            } catch (Throwable e) {
                Log.error("音乐共享例行检查出错", e);
            }
        }
    }

    private void report() {
        AudioEngine.Counters w = engine.window;
        long received = w.received.getAndSet(0);
        long played = w.played.getAndSet(0);
        long bytes = w.encodedBytes.getAndSet(0);
        long sent = w.sent.getAndSet(0);
        long dropped = w.dropped.getAndSet(0);
        long underruns = w.underruns.getAndSet(0);
        if (received == 0 && played == 0) return;
        Log.info("最近 30 秒：收到 " + received + " 帧，编码 " + played + " 帧"
                + (played > 0 ? "（平均 " + bytes / played + " 字节/帧）" : "")
                + "，发出 " + sent + " 帧，当前听众 " + listeners.count() + " 位，丢弃 " + dropped + "，欠载 " + underruns
                + (server.linkActive() ? "" : "，当前没有广播连接")
                + (engine.selftest() ? "，自测模式开" : ""));
    }

    /** Reads the settings and applies them when their bytes changed. */
    void load(boolean first) {
        byte[] data;
        try {
            data = Files.readAllBytes(path);
        } catch (NoSuchFileException e) {
            if (!first) {
                if (!warnedMissing) Log.warn("配置文件不见了：" + path + "，继续用之前的设置");
                warnedMissing = true;
                return;
            }
            try {
                if (path.getParent() != null) Files.createDirectories(path.getParent());
                Files.write(path, BridgeConfig.template().getBytes(StandardCharsets.UTF_8));
                data = Files.readAllBytes(path);
            } catch (IOException e2) {
                readFailed(e2);
                return;
            }
            Log.info("没找到配置文件，已生成模板：" + path
                    + "（端口默认关闭；从 Tarnhold 开服时会自动写好，手动测试见模组说明）");
        } catch (IOException e) {
            readFailed(e);
            return;
        }
        warnedMissing = false;
        lastReadError = null;
        if (applied != null && Arrays.equals(data, applied)) return;
        if (!first) {
            // A file being written is taken only once two reads agree.
            try {
                Thread.sleep(REREAD_MS);
                byte[] again = Files.readAllBytes(path);
                if (!Arrays.equals(data, again)) return;
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
                return;
            } catch (IOException e) {
                readFailed(e);
                return;
            }
        }
        applied = data;
        apply(BridgeConfig.parse(data));
    }

    private void readFailed(IOException e) {
        String msg = String.valueOf(e.getMessage());
        if (msg.equals(lastReadError)) return;
        lastReadError = msg;
        Log.warn("读取配置文件失败：" + path + "，继续用之前的设置");
    }

    private void apply(BridgeConfig c) {
        boolean firstTime = config == null;
        boolean wasSelftest = config != null && config.selftest;
        config = c;
        listeners.reconfigure(c);
        engine.setSelftest(c.selftest);
        server.reconfigure(c);
        int bound = server.boundPort();
        String portText = bound > 0 ? "127.0.0.1:" + bound : "关闭";
        if (firstTime) {
            Log.info("配置：" + path + "；端口 " + portText + "；排除 " + c.exclusionsText() + "；自测模式 "
                    + (c.selftest ? "开" : "关") + "；隔离群组也能听到 " + (c.bypassGroupIsolation ? "是" : "否")
                    + (listeners.bypassSupported ? "" : "（这个版本的 SVC 不支持此设置）"));
        } else {
            Log.info("配置文件已重新读取：端口 " + portText + "；排除 " + c.exclusionsText() + "；自测模式 "
                    + (c.selftest ? "开" : "关") + "；当前听众 " + listeners.count() + " 位");
        }
        if (c.selftest && !wasSelftest) {
            Log.info("自测模式已开启：没有广播连接时，会持续给所有装了 SVC 的玩家播放测试音（C 大调琶音）");
        } else if (!c.selftest && wasSelftest) {
            Log.info("自测模式已关闭");
        }
    }
}
