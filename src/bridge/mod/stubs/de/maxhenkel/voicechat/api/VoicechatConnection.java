// Compile-only stand-in for a player's voice connection.
package de.maxhenkel.voicechat.api;

public interface VoicechatConnection {
    ServerPlayer getPlayer();
}
