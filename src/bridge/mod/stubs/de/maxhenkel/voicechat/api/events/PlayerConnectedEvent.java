// Compile-only stand-in: a player connected to voice chat.
package de.maxhenkel.voicechat.api.events;

import de.maxhenkel.voicechat.api.VoicechatConnection;

public interface PlayerConnectedEvent extends Event {
    VoicechatConnection getConnection();
}
