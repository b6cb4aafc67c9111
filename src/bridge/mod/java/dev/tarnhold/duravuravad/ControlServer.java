package dev.tarnhold.duravuravad;

import java.io.BufferedInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.net.SocketTimeoutException;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * The link port on 127.0.0.1: accepts up to four connections, greets one broadcaster at
 * a time (checking the token in constant time) and hands its frames to the audio engine.
 * Each connection has a reader and a writer thread, so a slow peer never blocks the audio.
 */
final class ControlServer {
    static final int HANDSHAKE_TIMEOUT_MS = 5000;
    static final int IDLE_TIMEOUT_MS = 5000;
    static final int MAX_CONNECTIONS = 4;
    static final long BIND_RETRY_MS = 10000;
    static final int OUTBOX_FRAMES = 64;
    static final long WRITE_STALL_MS = 5000;
    static final long END_FLUSH_MS = 500;
    static final long BAD_TOKEN_PAUSE_MS = 300;

    private static final byte[] CLOSE_MARK = new byte[0];

    private final AudioEngine engine;
    private final AudioEngine.Sink listeners;
    private final String version;
    private final Object lock = new Object();
    private int wantedPort = -1;
    private int boundPort = -1;
    private volatile String token = "";
    private volatile boolean accepting;
    private final AtomicReference<Conn> active = new AtomicReference<>();
    private final AtomicInteger open = new AtomicInteger();
    private final AtomicInteger ids = new AtomicInteger();
    private int bindFailures;
    private long nextBindAt;
    private ServerSocket server;

    ControlServer(AudioEngine engine, AudioEngine.Sink listeners, String version) {
        this.engine = engine;
        this.listeners = listeners;
        this.version = version;
    }

    /** The port bound now, or -1. */
    int boundPort() {
        synchronized (lock) {
            return server != null ? boundPort : -1;
        }
    }

    boolean linkActive() {
        return active.get() != null;
    }

    void reconfigure(BridgeConfig c) {
        synchronized (lock) {
            token = c.token;
            String problem = c.problem();
            if (!c.enabled || problem != null) {
                if (problem != null) Log.warn("配置有问题，音乐共享端口不打开：" + problem);
                accepting = false;
                wantedPort = -1;
                if (server != null) {
                    closePort();
                    Log.info("音乐共享端口已关闭（" + (problem != null ? "配置有问题" : "配置里 enabled=false") + "）");
                }
                endActive("音乐共享已在配置里关闭");
                return;
            }
            accepting = true;
            if (server != null && c.port == boundPort) return;
            if (server != null) {
                closePort();
                endActive("端口改了，请重新连接");
            }
            if (c.port != wantedPort) bindFailures = 0;
            wantedPort = c.port;
            bind();
        }
    }

    /** The upkeep pass: a bind retry when due, then STATUS to the active link. */
    void tick() {
        synchronized (lock) {
            if (wantedPort > 0 && server == null && System.currentTimeMillis() >= nextBindAt) bind();
        }
        Conn c = active.get();
        if (c == null) return;
        long started = c.writeStartedAt;
        if (started != 0 && System.currentTimeMillis() - started > WRITE_STALL_MS) {
            c.endWith(Protocol.END, "对方 5 秒没读数据，断开", "对方 5 秒没读数据，断开");
            return;
        }
        c.offer(Protocol.encode(Protocol.STATUS, status()));
    }

    byte[] status() {
        AudioEngine.Counters k = engine.link;
        return Protocol.status(listeners.count(), engine.buffered(), engine.currentSource(), k.received.get(),
                k.played.get(), k.sent.get(), k.dropped.get(), k.underruns.get());
    }

    /** Closes the port and ends an active link with `reason`. */
    void close(String reason) {
        synchronized (lock) {
            accepting = false;
            wantedPort = -1;
            closePort();
        }
        endActive(reason);
    }

    private void endActive(String reason) {
        Conn c = active.get();
        if (c != null) c.endWith(Protocol.END, reason, reason);
    }

    private void bind() {
        ServerSocket s = null;
        try {
            s = new ServerSocket();
            s.setReuseAddress(true);
            s.bind(new InetSocketAddress(InetAddress.getByName("127.0.0.1"), wantedPort), MAX_CONNECTIONS);
        } catch (IOException e) {
            if (s != null) {
                try {
                    s.close();
                } catch (IOException ignored) {
                    // nothing to do
                }
            }
            bindFailures++;
            nextBindAt = System.currentTimeMillis() + BIND_RETRY_MS;
            if ((bindFailures - 1) % 30 == 0) {
                Log.warn("打不开端口 127.0.0.1:" + wantedPort + "（" + e.getMessage()
                        + "），每 10 秒重试一次。端口可能被别的程序占用了，一直失败的话请换一个端口。");
            }
            return;
        }
        server = s;
        boundPort = wantedPort;
        Log.info("音乐共享端口已打开：127.0.0.1:" + boundPort + "（只接受本机连接，同一时间只接受一个广播连接）"
                + (bindFailures > 0 ? "，之前失败了 " + bindFailures + " 次" : ""));
        bindFailures = 0;
        final ServerSocket listening = s;
        Thread t = new Thread(() -> acceptLoop(listening), "tarnhold-duravuravad-accept");
        t.setDaemon(true);
        t.start();
    }

    private void closePort() {
        if (server == null) return;
        try {
            server.close();
        } catch (IOException ignored) {
            // closing anyway
        }
        server = null;
        boundPort = -1;
    }

    private void acceptLoop(ServerSocket s) {
        while (!s.isClosed()) {
            Socket sock;
            try {
                sock = s.accept();
            } catch (IOException e) {
                return;
            }
            if (open.incrementAndGet() > MAX_CONNECTIONS) {
                open.decrementAndGet();
                closeQuietly(sock);
                continue;
            }
            new Conn(sock, ids.incrementAndGet()).start();
        }
    }

    static void closeQuietly(Socket s) {
        try {
            s.close();
        } catch (IOException ignored) {
            // nothing to do
        }
    }

    private static String label(String name) {
        return name.isEmpty() ? "未署名的发送端" : "「" + name + "」";
    }

    /** One connection: a reader on its own thread and a writer on another. */
    private final class Conn {
        final Socket socket;
        final int id;
        final ArrayBlockingQueue<byte[]> outbox = new ArrayBlockingQueue<>(OUTBOX_FRAMES + 2);
        volatile long writeStartedAt;
        volatile String endReason;
        String name = "";
        boolean linked;
        long received;
        long gaps;
        long lastSeq = -1;
        boolean warnedUnknown;
        Thread writer;

        Conn(Socket socket, int id) {
            this.socket = socket;
            this.id = id;
        }

        void start() {
            writer = new Thread(this::writeLoop, "tarnhold-duravuravad-write-" + id);
            writer.setDaemon(true);
            writer.start();
            Thread reader = new Thread(this::readLoop, "tarnhold-duravuravad-read-" + id);
            reader.setDaemon(true);
            reader.start();
        }

        /** Queues a frame without waiting, keeping room for a last frame and the close mark. */
        boolean offer(byte[] frame) {
            return outbox.remainingCapacity() > 2 && outbox.offer(frame);
        }

        /** Sends a last frame, waits up to 500 ms for it to leave, then closes the socket. */
        void endWith(int type, String text, String reason) {
            if (endReason == null) endReason = reason;
            byte[] payload = type == Protocol.ERROR ? Protocol.error(Protocol.E_PROTOCOL, text) : Protocol.utf8(text);
            sendLast(Protocol.encode(type, payload));
        }

        void sendLast(byte[] frame) {
            outbox.offer(frame);
            outbox.offer(CLOSE_MARK);
            if (Thread.currentThread() != writer) {
                try {
                    writer.join(END_FLUSH_MS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }
            closeQuietly(socket);
        }

        private void writeLoop() {
            try {
                OutputStream out = socket.getOutputStream();
                for (;;) {
                    byte[] f = outbox.take();
                    if (f == CLOSE_MARK) return;
                    writeStartedAt = System.currentTimeMillis();
                    out.write(f);
                    out.flush();
                    writeStartedAt = 0;
                }
            } catch (IOException e) {
                closeQuietly(socket);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }

        private void refuse(int code, String text) {
            Log.warn("拒绝了广播连接 #" + id + "：" + text);
            sendLast(Protocol.encode(Protocol.ERROR, Protocol.error(code, text)));
        }

        private void readLoop() {
            String reason = null;
            try {
                socket.setTcpNoDelay(true);
                socket.setSoTimeout(HANDSHAKE_TIMEOUT_MS);
                InputStream in = new BufferedInputStream(socket.getInputStream());
                if (!handshake(in)) return;
                socket.setSoTimeout(IDLE_TIMEOUT_MS);
                reason = stream(in);
            } catch (SocketTimeoutException e) {
                reason = linked ? "心跳超时（5 秒没收到数据）" : "握手超时";
            } catch (Protocol.ProtocolException e) {
                reason = "协议错误：" + e.getMessage();
                endWith(Protocol.ERROR, e.getMessage(), reason);
            } catch (IOException e) {
                reason = endReason != null ? endReason : "连接断开（" + e.getMessage() + "）";
            } catch (Throwable e) {
                reason = "内部错误：" + e;
                Log.error("处理广播连接时出错", e);
            } finally {
                finish(reason);
            }
        }

        /** True when this connection became the active link. */
        private boolean handshake(InputStream in) throws IOException {
            Protocol.Frame f = Protocol.read(in);
            if (f == null) return false;
            if (f.type != Protocol.HELLO) {
                refuse(Protocol.E_PROTOCOL, "第一帧必须是 HELLO");
                return false;
            }
            byte[] p = f.payload;
            if (p.length < 3) {
                refuse(Protocol.E_PROTOCOL, "HELLO 太短");
                return false;
            }
            int tlen = p[2] & 0xFF;
            if (3 + tlen > p.length) {
                refuse(Protocol.E_PROTOCOL, "HELLO 里的令牌长度不对");
                return false;
            }
            byte[] presented = java.util.Arrays.copyOfRange(p, 3, 3 + tlen);
            name = new String(p, 3 + tlen, p.length - 3 - tlen, StandardCharsets.UTF_8).trim();
            int v = Protocol.u16(p, 0);
            if (v != Protocol.VERSION) {
                refuse(Protocol.E_VERSION, "协议版本不支持：收到 " + v + "，模组支持 " + Protocol.VERSION);
                return false;
            }
            byte[] want = token.getBytes(StandardCharsets.UTF_8);
            if (want.length == 0 || !MessageDigest.isEqual(want, presented)) {
                try {
                    Thread.sleep(BAD_TOKEN_PAUSE_MS);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
                refuse(Protocol.E_BAD_TOKEN, "令牌不对");
                return false;
            }
            if (!accepting) {
                refuse(Protocol.E_DISABLED, "音乐共享已关闭");
                return false;
            }
            if (!active.compareAndSet(null, this)) {
                Conn other = active.get();
                refuse(Protocol.E_BUSY, "已经有一个广播连接：" + (other != null ? label(other.name) : "未署名的发送端")
                        + "，请等它结束");
                return false;
            }
            linked = true;
            engine.linkStarted();
            int n = listeners.count();
            offer(Protocol.encode(Protocol.WELCOME, Protocol.welcome(n, version)));
            Log.info("广播连接已建立：" + label(name) + "（#" + id + "，来自 " + socket.getRemoteSocketAddress()
                    + "），当前听众 " + n + " 位");
            return true;
        }

        /** Reads the live link until it ends; the reason. */
        private String stream(InputStream in) throws IOException {
            for (;;) {
                Protocol.Frame f = Protocol.read(in);
                if (f == null) return endReason != null ? endReason : "对方关闭了连接";
                switch (f.type) {
                    case Protocol.PCM:
                        pcm(f.payload);
                        break;
                    case Protocol.PING:
                        if (!pong(f.payload)) return "对方 5 秒没读数据，断开";
                        break;
                    case Protocol.END:
                        String why = new String(f.payload, StandardCharsets.UTF_8).trim();
                        closeQuietly(socket);
                        return "对方结束了广播" + (why.isEmpty() ? "" : "（" + why + "）");
                    default:
                        if (!warnedUnknown) {
                            warnedUnknown = true;
                            Log.warn("广播连接发来了不认识的帧类型 0x" + Integer.toHexString(f.type) + "，已忽略");
                        }
                }
            }
        }

        private void pcm(byte[] p) throws Protocol.ProtocolException {
            if (p.length != Protocol.PCM_PAYLOAD) {
                throw new Protocol.ProtocolException(
                        "PCM 帧长度应为 1924 字节（序号 4 + 960 个 16 位采样），收到 " + p.length);
            }
            long seq = Protocol.u32(p, 0);
            if (lastSeq >= 0 && seq != ((lastSeq + 1) & 0xFFFFFFFFL)) gaps++;
            lastSeq = seq;
            short[] samples = new short[Protocol.FRAME_SAMPLES];
            for (int i = 0; i < samples.length; i++) samples[i] = (short) Protocol.u16(p, 4 + 2 * i);
            received++;
            engine.offer(samples);
        }

        private boolean pong(byte[] payload) {
            byte[] frame = Protocol.encode(Protocol.PONG, payload);
            long until = System.currentTimeMillis() + IDLE_TIMEOUT_MS;
            while (!offer(frame)) {
                if (System.currentTimeMillis() >= until) return false;
                try {
                    Thread.sleep(10);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    return false;
                }
            }
            return true;
        }

        private void finish(String reason) {
            closeQuietly(socket);
            outbox.offer(CLOSE_MARK);
            open.decrementAndGet();
            if (linked && active.compareAndSet(this, null)) {
                engine.linkEnded();
                Log.info("广播连接已断开：" + label(name) + "，原因：" + (reason == null ? "连接断开" : reason) + "；本次共收到 "
                        + received + " 帧" + (gaps > 0 ? "，序号不连续 " + gaps + " 次" : ""));
            }
        }
    }
}
