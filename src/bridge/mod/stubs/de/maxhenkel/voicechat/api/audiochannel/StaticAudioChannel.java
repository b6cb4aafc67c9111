// Compile-only stand-in for a channel that plays to its targets wherever they are.
package de.maxhenkel.voicechat.api.audiochannel;

import de.maxhenkel.voicechat.api.VoicechatConnection;

public interface StaticAudioChannel {
    void setCategory(String category);

    void send(byte[] opusData);

    void flush();

    boolean isClosed();

    // Newer versions only.
    void setBypassGroupIsolation(boolean bypass);

    void addTarget(VoicechatConnection connection);

    void removeTarget(VoicechatConnection connection);

    void clearTargets();
}
