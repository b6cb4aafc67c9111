// Compile-only stand-in for a game entity as the voice-chat API shows it.
package de.maxhenkel.voicechat.api;

import java.util.UUID;

public interface Entity {
    UUID getUuid();

    Object getEntity();
}
