// Compile-only stand-in for the voice-chat mod's common API.
package de.maxhenkel.voicechat.api;

import de.maxhenkel.voicechat.api.opus.OpusEncoder;
import de.maxhenkel.voicechat.api.opus.OpusEncoderMode;

public interface VoicechatApi {
    OpusEncoder createEncoder(OpusEncoderMode mode);

    VolumeCategory.Builder volumeCategoryBuilder();
}
