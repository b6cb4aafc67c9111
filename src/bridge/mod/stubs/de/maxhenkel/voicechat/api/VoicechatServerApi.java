// Compile-only stand-in for the voice-chat mod's server API: the calls this mod makes.
package de.maxhenkel.voicechat.api;

import de.maxhenkel.voicechat.api.audiochannel.StaticAudioChannel;
import java.util.UUID;

public interface VoicechatServerApi extends VoicechatApi {
    StaticAudioChannel createStaticAudioChannel(UUID channelId, ServerLevel level, VoicechatConnection connection);

    // Newer versions only: a channel whose targets are added one by one.
    StaticAudioChannel createStaticAudioChannel(UUID channelId);

    void registerVolumeCategory(VolumeCategory category);
}
