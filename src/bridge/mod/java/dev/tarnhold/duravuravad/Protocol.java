package dev.tarnhold.duravuravad;

import java.io.EOFException;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;

/**
 * The audio link's frames: type (1 byte), a zero byte, the payload length (16-bit
 * little-endian) and at most 4096 payload bytes. All integers are little-endian.
 */
final class Protocol {
    static final int VERSION = 1;
    static final int SAMPLE_RATE = 48000;
    static final int FRAME_SAMPLES = 960;
    static final int CHANNELS = 1;
    static final int HEADER_SIZE = 4;
    static final int MAX_PAYLOAD = 4096;
    static final int PCM_PAYLOAD = 4 + 2 * FRAME_SAMPLES;

    static final int HELLO = 1;
    static final int WELCOME = 2;
    static final int ERROR = 3;
    static final int PCM = 16;
    static final int PING = 32;
    static final int PONG = 33;
    static final int STATUS = 48;
    static final int END = 64;

    static final int E_BAD_TOKEN = 1;
    static final int E_VERSION = 2;
    static final int E_BUSY = 3;
    static final int E_PROTOCOL = 4;
    static final int E_DISABLED = 5;

    static final int SOURCE_NONE = 0;
    static final int SOURCE_BROADCAST = 1;
    static final int SOURCE_SELFTEST = 2;

    private Protocol() {}

    static final class Frame {
        final int type;
        final byte[] payload;

        Frame(int type, byte[] payload) {
            this.type = type;
            this.payload = payload;
        }
    }

    /** A frame that breaks the protocol; the link answers ERROR 4 with its text. */
    static final class ProtocolException extends IOException {
        private static final long serialVersionUID = 1L;

        ProtocolException(String msg) {
            super(msg);
        }
    }

    /** The stream ended inside a frame. */
    static final class CutException extends IOException {
        private static final long serialVersionUID = 1L;

        CutException() {
            super("连接在帧中间断开");
        }
    }

    /** The next frame, or null when the stream ended cleanly before one. */
    static Frame read(InputStream in) throws IOException {
        int type = in.read();
        if (type < 0) return null;
        byte[] head = new byte[HEADER_SIZE - 1];
        readFully(in, head);
        int length = (head[1] & 0xFF) | (head[2] & 0xFF) << 8;
        if (length > MAX_PAYLOAD) {
            throw new ProtocolException("帧太长：" + length + " 字节，最多 " + MAX_PAYLOAD);
        }
        byte[] payload = new byte[length];
        readFully(in, payload);
        return new Frame(type, payload);
    }

    private static void readFully(InputStream in, byte[] b) throws IOException {
        int off = 0;
        while (off < b.length) {
            int n;
            try {
                n = in.read(b, off, b.length - off);
            } catch (EOFException e) {
                throw new CutException();
            }
            if (n < 0) throw new CutException();
            off += n;
        }
    }

    static byte[] encode(int type, byte[] payload) {
        if (payload.length > MAX_PAYLOAD) {
            throw new IllegalArgumentException("帧太长：" + payload.length + " 字节，最多 " + MAX_PAYLOAD);
        }
        byte[] out = new byte[HEADER_SIZE + payload.length];
        out[0] = (byte) type;
        out[2] = (byte) payload.length;
        out[3] = (byte) (payload.length >>> 8);
        System.arraycopy(payload, 0, out, HEADER_SIZE, payload.length);
        return out;
    }

    static void write(OutputStream out, int type, byte[] payload) throws IOException {
        out.write(encode(type, payload));
        out.flush();
    }

    static int u16(byte[] b, int at) {
        return (b[at] & 0xFF) | (b[at + 1] & 0xFF) << 8;
    }

    static long u32(byte[] b, int at) {
        return (u16(b, at) | (long) u16(b, at + 2) << 16) & 0xFFFFFFFFL;
    }

    static void put16(byte[] b, int at, int v) {
        b[at] = (byte) v;
        b[at + 1] = (byte) (v >>> 8);
    }

    static void put32(byte[] b, int at, long v) {
        put16(b, at, (int) v);
        put16(b, at + 2, (int) (v >>> 16));
    }

    static byte[] utf8(String s) {
        return s.getBytes(java.nio.charset.StandardCharsets.UTF_8);
    }

    static byte[] welcome(int listeners, String version) {
        byte[] v = utf8(version);
        byte[] p = new byte[11 + v.length];
        put16(p, 0, VERSION);
        put32(p, 2, SAMPLE_RATE);
        put16(p, 6, FRAME_SAMPLES);
        p[8] = (byte) CHANNELS;
        put16(p, 9, Math.min(listeners, 65535));
        System.arraycopy(v, 0, p, 11, v.length);
        return p;
    }

    static byte[] error(int code, String text) {
        byte[] t = utf8(text);
        int n = Math.min(t.length, MAX_PAYLOAD - 2);
        byte[] p = new byte[2 + n];
        put16(p, 0, code);
        System.arraycopy(t, 0, p, 2, n);
        return p;
    }

    static byte[] status(int listeners, int buffered, int source, long received, long played, long sent,
            long dropped, long underruns) {
        byte[] p = new byte[25];
        put16(p, 0, Math.min(listeners, 65535));
        put16(p, 2, Math.min(buffered, 65535));
        p[4] = (byte) source;
        put32(p, 5, received);
        put32(p, 9, played);
        put32(p, 13, sent);
        put32(p, 17, dropped);
        put32(p, 21, underruns);
        return p;
    }
}
