// Compile-only stand-in for the voice-chat mod's Opus encoder.
package de.maxhenkel.voicechat.api.opus;

public interface OpusEncoder {
    byte[] encode(short[] rawAudio);

    void resetState();

    boolean isClosed();

    void close();
}
