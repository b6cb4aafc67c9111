// Compile-only stand-in for a player on the server.
package de.maxhenkel.voicechat.api;

public interface ServerPlayer extends Entity {
    ServerLevel getServerLevel();

    Object getPlayer();
}
