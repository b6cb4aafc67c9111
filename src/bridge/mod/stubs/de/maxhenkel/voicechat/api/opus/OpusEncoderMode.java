// Compile-only stand-in for the encoder's modes.
package de.maxhenkel.voicechat.api.opus;

public enum OpusEncoderMode {
    VOIP,
    AUDIO,
    RESTRICTED_LOWDELAY
}
