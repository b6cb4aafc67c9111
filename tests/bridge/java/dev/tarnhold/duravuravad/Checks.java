package dev.tarnhold.duravuravad;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.UUID;

/** The mod's edge cases, each a method; run() reports every one. */
final class Checks {
    private int failed;
    private static final String TOKEN = "0123456789abcdef";

    interface Check {
        void run() throws Exception;
    }

    boolean run() {
        check("configProblems", this::configProblems);
        check("excludeForms", this::excludeForms);
        check("toneSamples", this::toneSamples);
        check("preBufferAndOldestDrop", this::preBufferAndOldestDrop);
        check("highWater", this::highWater);
        check("idleFlush", this::idleFlush);
        check("tokenPauseAndBusy", this::tokenPauseAndBusy);
        check("portProblemsKeepItClosed", this::portProblemsKeepItClosed);
        check("listenersAndExclusions", this::listenersAndExclusions);
        check("portChangeEndsTheLink", this::portChangeEndsTheLink);
        return failed == 0;
    }

    private void check(String name, Check c) {
        try {
            c.run();
            System.out.println("ok " + name);
        } catch (Throwable t) {
            failed++;
            System.out.println("FAIL " + name + ": " + t);
            t.printStackTrace(System.out);
        }
        System.out.flush();
    }

    static void eq(Object want, Object got) {
        if (want == null ? got != null : !want.equals(got)) {
            throw new AssertionError("want <" + want + "> got <" + got + ">");
        }
    }

    static void yes(boolean v, String what) {
        if (!v) throw new AssertionError(what);
    }

    static BridgeConfig cfg(String text) {
        return BridgeConfig.parse(text.getBytes(StandardCharsets.UTF_8));
    }

    void configProblems() {
        eq("port 必须是 1024 到 65535 之间的数字（现在是 \"80\"）", cfg("enabled=true\nport=80\ntoken=" + TOKEN).problem());
        eq("token 至少要 16 个字符（现在是 15 个）", cfg("enabled=yes\nport=24470\ntoken=0123456789abcde").problem());
        eq(null, cfg("enabled=false\nport=80").problem());
        eq(-1, cfg("port=abc").port);
        eq(24470, cfg("port=").port);
        BridgeConfig bom = BridgeConfig.parse(("\uFEFFenabled=ON\nselftest=maybe\nbypass_group_isolation=0")
                .getBytes(StandardCharsets.UTF_8));
        yes(bom.enabled && !bom.selftest && !bom.bypassGroupIsolation, "bom, words");
    }

    void excludeForms() {
        BridgeConfig c = cfg("exclude=Steve，alex;069a79f444e94726a5befad4a4bdda12 , 5b1e2c57-6a35-4c8f-9d63-0e3f6d1e7a10");
        yes(c.excludes(null, "STEVE"), "Steve");
        yes(c.excludes(UUID.randomUUID(), "Alex"), "Alex");
        yes(c.excludes(UUID.fromString("069a79f4-44e9-4726-a5be-fad4a4bdda12"), "x"), "hex uuid");
        yes(c.excludes(UUID.fromString("5b1e2c57-6a35-4c8f-9d63-0e3f6d1e7a10"), null), "dashed uuid");
        yes(!c.excludes(UUID.randomUUID(), "Herobrine"), "others hear");
        eq("steve、alex、069a79f4-44e9-4726-a5be-fad4a4bdda12、5b1e2c57-6a35-4c8f-9d63-0e3f6d1e7a10", c.exclusionsText());
        eq("无", cfg("exclude=").exclusionsText());
    }

    void toneSamples() {
        eq((short) 0, SelfTestTone.sample(0));
        eq((short) Math.round(Math.sin(2 * Math.PI * 523.25 * 240 / 48000.0) * 8191.75), SelfTestTone.sample(240));
        eq((short) Math.round(Math.sin(2 * Math.PI * 523.25 * 120 / 48000.0) * 0.5 * 8191.75), SelfTestTone.sample(120));
        eq((short) Math.round(Math.sin(2 * Math.PI * 659.25 * 5000 / 48000.0) * 8191.75), SelfTestTone.sample(14400 + 5000));
        eq((short) Math.round(Math.sin(2 * Math.PI * 523.25 * 14399 / 48000.0) / 2880.0 * 8191.75),
                SelfTestTone.sample(14399));
        eq(SelfTestTone.sample(7), SelfTestTone.sample(6L * 14400 + 7));
        SelfTestTone t = new SelfTestTone();
        t.next();
        t.restart();
        eq(SelfTestTone.sample(100), t.next()[100]);
    }

    static AudioEngine engine(Harness.Sink sink) {
        return new AudioEngine(sink, new FakeVoicechat().createEncoder(null));
    }

    void preBufferAndOldestDrop() {
        Harness.Sink sink = new Harness.Sink();
        AudioEngine e = engine(sink);
        e.linkStarted();
        e.offer(new short[960]);
        e.offer(new short[960]);
        e.step();
        eq(0, sink.sent.size());
        e.offer(new short[960]);
        e.step();
        eq(1, sink.sent.size());
        eq(1L, e.link.sent.get());
        e.linkStarted();
        for (int i = 0; i < 11; i++) {
            short[] f = new short[960];
            f[0] = (short) i;
            e.offer(f);
        }
        eq(10, e.buffered());
        eq(1L, e.link.dropped.get());
        e.step();
        eq((byte) 1, sink.sent.get(sink.sent.size() - 1)[0]);  // frame 0 was pushed out
    }

    void highWater() {
        Harness.Sink sink = new Harness.Sink();
        AudioEngine e = engine(sink);
        e.linkStarted();
        for (int i = 0; i < 10; i++) e.offer(new short[960]);
        for (int i = 0; i < 49; i++) {
            e.step();
            e.offer(new short[960]);
        }
        eq(0L, e.link.dropped.get());
        e.step();
        eq(1L, e.link.dropped.get());
        eq(8, e.buffered());
    }

    void idleFlush() {
        Harness.Sink sink = new Harness.Sink();
        AudioEngine e = engine(sink);
        e.linkStarted();
        for (int i = 0; i < 3; i++) e.offer(new short[960]);
        for (int i = 0; i < 3; i++) e.step();
        eq(Protocol.SOURCE_BROADCAST, e.currentSource());
        for (int i = 0; i < 4; i++) e.step();
        eq(0, sink.flushes);
        eq(1L, e.link.underruns.get());
        e.step();
        eq(1, sink.flushes);
        eq(Protocol.SOURCE_NONE, e.currentSource());
        // No link, self-test on: the tone plays.
        e.linkEnded();
        e.setSelftest(true);
        e.step();
        eq(Protocol.SOURCE_SELFTEST, e.currentSource());
    }

    private Path tempDir() throws Exception {
        Path dir = Files.createTempDirectory("th-bridge-check");
        dir.toFile().deleteOnExit();
        return dir;
    }

    void tokenPauseAndBusy() throws Exception {
        int port = Harness.freePort();
        Path config = Harness.writeConfig(tempDir(), "enabled=true\nport=" + port + "\ntoken=" + TOKEN + "\n");
        DuravUravad d = new DuravUravad(new FakeVoicechat(), config);
        try {
            eq(port, d.boundPort());
            try (Harness.Peer wrong = new Harness.Peer(port)) {
                long start = System.nanoTime();
                wrong.hello("fedcba9876543210", "x");
                Protocol.Frame f = wrong.read();
                yes(System.nanoTime() - start >= 300_000_000L, "a wrong token is answered after 300 ms");
                eq(Protocol.ERROR, f.type);
                eq(1, Protocol.u16(f.payload, 0));
                eq("令牌不对", Harness.text(f.payload, 2));
            }
            try (Harness.Peer first = new Harness.Peer(port); Harness.Peer second = new Harness.Peer(port)) {
                first.hello(TOKEN, "  甲  ");
                eq(Protocol.WELCOME, first.read().type);
                second.hello(TOKEN, "乙");
                Protocol.Frame f = second.read();
                eq(Protocol.ERROR, f.type);
                eq(3, Protocol.u16(f.payload, 0));
                eq("已经有一个广播连接：「甲」，请等它结束", Harness.text(f.payload, 2));
                Protocol.write(first.out, Protocol.PING, new byte[8]);
                Protocol.Frame pong = first.read();
                while (pong.type == Protocol.STATUS) pong = first.read();
                eq(Protocol.PONG, pong.type);
                eq(8, pong.payload.length);
            }
        } finally {
            d.shutdown("检查结束");
        }
    }

    void portProblemsKeepItClosed() throws Exception {
        Path dir = tempDir();
        DuravUravad d = new DuravUravad(new FakeVoicechat(),
                Harness.writeConfig(dir, "enabled=true\nport=80\ntoken=" + TOKEN + "\n"));
        try {
            eq(-1, d.boundPort());
        } finally {
            d.shutdown("检查结束");
        }
        int port = Harness.freePort();
        DuravUravad empty = new DuravUravad(new FakeVoicechat(),
                Harness.writeConfig(dir, "enabled=true\nport=" + port + "\ntoken=\n"));
        try {
            eq(-1, empty.boundPort());
        } finally {
            empty.shutdown("检查结束");
        }
        // A missing file at start gets the template, with the port closed and a fresh token.
        Path missing = dir.resolve("sub").resolve("duravuravad.properties");
        DuravUravad fresh = new DuravUravad(new FakeVoicechat(), missing);
        try {
            eq(-1, fresh.boundPort());
            BridgeConfig c = BridgeConfig.parse(Files.readAllBytes(missing));
            yes(!c.enabled && c.port == 24470 && c.token.matches("[0-9a-f]{32}") && c.bypassGroupIsolation,
                    "template");
        } finally {
            fresh.shutdown("检查结束");
        }
    }

    void listenersAndExclusions() throws Exception {
        FakeVoicechat api = new FakeVoicechat();
        Path config = Harness.writeConfig(tempDir(), "enabled=false\nexclude=alex\nbypass_group_isolation=no\n");
        DuravUravad d = new DuravUravad(api, config);
        try {
            FakeVoicechat.Player alex = new FakeVoicechat.Player(UUID.randomUUID(), "Alex");
            FakeVoicechat.Player steve = new FakeVoicechat.Player(UUID.randomUUID(), "Steve");
            d.playerConnected(alex.connection);
            d.playerConnected(steve.connection);
            yes(api.calls.contains("addTarget Steve"), "Steve is a target: " + api.calls);
            yes(!api.calls.contains("addTarget Alex"), "Alex is excluded: " + api.calls);
            yes(api.calls.contains("registerVolumeCategory tarnhold_music"), "category");
            yes(api.calls.contains("createEncoder AUDIO"), "encoder");
            eq(Boolean.FALSE, api.shared.bypass);
            eq("tarnhold_music", api.shared.categoryId);
            eq(Listeners.nameUuid("tarnhold_duravuravad:music"), api.shared.id);
            d.playerDisconnected(steve.id);
            yes(api.calls.contains("removeTarget Steve"), "Steve left");
        } finally {
            d.shutdown("检查结束");
        }
    }

    void portChangeEndsTheLink() throws Exception {
        int port = Harness.freePort();
        Path dir = tempDir();
        Path config = Harness.writeConfig(dir, "enabled=true\nport=" + port + "\ntoken=" + TOKEN + "\n");
        DuravUravad d = new DuravUravad(new FakeVoicechat(), config);
        try (Harness.Peer peer = new Harness.Peer(port)) {
            peer.hello(TOKEN, "甲");
            eq(Protocol.WELCOME, peer.read().type);
            int next = Harness.freePort();
            Harness.writeConfig(dir, "enabled=true\nport=" + next + "\ntoken=" + TOKEN + "\n");
            Protocol.Frame f = peer.read();
            while (f.type == Protocol.STATUS) f = peer.read();
            eq(Protocol.END, f.type);
            eq("端口改了，请重新连接", Harness.text(f.payload, 0));
            eq(next, d.boundPort());
        } finally {
            d.shutdown("检查结束");
        }
    }
}
