package dev.tarnhold.duravuravad;

import java.io.DataInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.UUID;

/**
 * Runs the voice-bridge mod's classes over a fake voice server.
 *
 * "check": the mod's edge cases, one line each ("ok name" or "FAIL name: why"), exit 1 on
 * any failure. "serve CONFIG": a voice server with two players on CONFIG's settings until
 * standard input ends, then "received NAME N" per player and the shutdown.
 */
public final class Harness {
    /** How long "serve" waits for the last frames; a bound, not a pace. */
    private static final long WAIT_LIMIT_NANOS = 15_000_000_000L;

    private Harness() {}

    public static void main(String[] args) throws Exception {
        System.setProperty("tarnhold.duravuravad.stdoutLog", "true");
        if (args.length == 2 && args[0].equals("serve")) {
            serve(Paths.get(args[1]));
            return;
        }
        if (args.length == 1 && args[0].equals("check")) {
            System.exit(new Checks().run() ? 0 : 1);
        }
        System.err.println("usage: Harness check | serve CONFIG");
        System.exit(2);
    }

    static void serve(Path config) throws Exception {
        FakeVoicechat api = new FakeVoicechat();
        DuravUravad d = new DuravUravad(api, config);
        FakeVoicechat.Player alex = new FakeVoicechat.Player(UUID.randomUUID(), "Alex");
        FakeVoicechat.Player steve = new FakeVoicechat.Player(UUID.randomUUID(), "Steve");
        d.playerConnected(alex.connection);
        d.playerConnected(steve.connection);
        System.out.println("READY " + d.boundPort());
        System.out.flush();
        InputStream in = System.in;
        while (in.read() >= 0) {
            // until the test closes our input
        }
        AudioEngine.Counters link = d.engine().link;
        // The link has ended by now (the test waits for its end in the log); what is still
        // queued plays out, until every frame of the link has been sent or dropped.
        for (long until = System.nanoTime() + WAIT_LIMIT_NANOS;
                d.engine().linkActive() || link.sent.get() + link.dropped.get() < link.received.get();) {
            if (System.nanoTime() > until) {
                System.out.println("frames still on their way after " + WAIT_LIMIT_NANOS / 1_000_000_000L + " s");
                break;
            }
            Thread.sleep(5);
        }
        System.out.println("received Alex " + api.receivedBy(alex));
        System.out.println("received Steve " + api.receivedBy(steve));
        System.out.println("link received " + link.received.get() + " played " + link.played.get() + " sent "
                + link.sent.get() + " dropped " + link.dropped.get());
        d.shutdown("测试结束");
        System.out.flush();
    }

    /** A client end of the link, for the checks. */
    static final class Peer implements AutoCloseable {
        final Socket socket;
        final DataInputStream in;
        final OutputStream out;

        Peer(int port) throws IOException {
            socket = new Socket("127.0.0.1", port);
            socket.setSoTimeout(10000);
            in = new DataInputStream(socket.getInputStream());
            out = socket.getOutputStream();
        }

        void hello(String token, String name) throws IOException {
            byte[] t = token.getBytes(StandardCharsets.UTF_8);
            byte[] n = name.getBytes(StandardCharsets.UTF_8);
            byte[] p = new byte[3 + t.length + n.length];
            Protocol.put16(p, 0, 1);
            p[2] = (byte) t.length;
            System.arraycopy(t, 0, p, 3, t.length);
            System.arraycopy(n, 0, p, 3 + t.length, n.length);
            Protocol.write(out, Protocol.HELLO, p);
        }

        Protocol.Frame read() throws IOException {
            return Protocol.read(in);
        }

        @Override
        public void close() throws IOException {
            socket.close();
        }
    }

    static int freePort() throws IOException {
        return TestPorts.free();
    }

    static Path writeConfig(Path dir, String text) throws IOException {
        Path p = dir.resolve("duravuravad.properties");
        Files.write(p, text.getBytes(StandardCharsets.UTF_8));
        return p;
    }

    static String text(byte[] payload, int from) {
        return new String(payload, from, payload.length - from, StandardCharsets.UTF_8);
    }

    /** A recording sink for the audio engine. */
    static final class Sink implements AudioEngine.Sink {
        int listeners = 1;
        final List<byte[]> sent = new ArrayList<>();
        int flushes;

        @Override
        public int count() {
            return listeners;
        }

        @Override
        public void send(byte[] opus) {
            sent.add(opus);
        }

        @Override
        public void flush() {
            flushes++;
        }
    }
}
