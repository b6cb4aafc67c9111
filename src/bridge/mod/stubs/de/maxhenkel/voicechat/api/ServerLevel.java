// Compile-only stand-in for a world of the server.
package de.maxhenkel.voicechat.api;

public interface ServerLevel {
    Object getServerLevel();
}
