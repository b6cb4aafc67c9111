// Compile-only stand-in for an event of the voice server's life.
package de.maxhenkel.voicechat.api.events;

import de.maxhenkel.voicechat.api.VoicechatServerApi;

public interface VoicechatServerStartedEvent extends Event {
    VoicechatServerApi getVoicechat();
}
