package dev.tarnhold.duravuravad;

import de.maxhenkel.voicechat.api.ForgeVoicechatPlugin;
import de.maxhenkel.voicechat.api.VoicechatApi;
import de.maxhenkel.voicechat.api.VoicechatPlugin;
import de.maxhenkel.voicechat.api.events.EventRegistration;
import de.maxhenkel.voicechat.api.events.PlayerConnectedEvent;
import de.maxhenkel.voicechat.api.events.PlayerDisconnectedEvent;
import de.maxhenkel.voicechat.api.events.VoicechatServerStartedEvent;
import de.maxhenkel.voicechat.api.events.VoicechatServerStoppedEvent;

/** The voice-chat plugin: runs one music bridge for as long as the voice server runs. */
@ForgeVoicechatPlugin
public final class BridgePlugin implements VoicechatPlugin {
    static final String ID = "tarnhold_duravuravad";

    private volatile DuravUravad running;

    @Override
    public String getPluginId() {
        return ID;
    }

    @Override
    public void initialize(VoicechatApi api) {
        Log.info("Tarnhold 音乐共享桥接 " + DuravUravad.VERSION + " 已被 SVC 加载，等待语音服务器启动");
    }

    @Override
    public void registerEvents(EventRegistration registration) {
        registration.registerEvent(VoicechatServerStartedEvent.class, this::started);
        registration.registerEvent(VoicechatServerStoppedEvent.class, e -> stopped());
        registration.registerEvent(PlayerConnectedEvent.class, this::connected);
        registration.registerEvent(PlayerDisconnectedEvent.class, this::disconnected);
    }

    private synchronized void started(VoicechatServerStartedEvent e) {
        DuravUravad old = running;
        running = null;
        if (old != null) {
            try {
                old.shutdown("语音服务器重启");
            } catch (Throwable t) {
                Log.error("停止音乐共享时出错", t);
            }
        }
        try {
            running = new DuravUravad(e.getVoicechat());
        } catch (Throwable t) {
            Log.error("启动音乐共享失败", t);
        }
    }

    private synchronized void stopped() {
        DuravUravad old = running;
        running = null;
        if (old == null) return;
        try {
            old.shutdown("语音服务器已停止");
        } catch (Throwable t) {
            Log.error("停止音乐共享时出错", t);
        }
    }

    private void connected(PlayerConnectedEvent e) {
        DuravUravad d = running;
        if (d == null || d.stopping()) return;
        try {
            d.playerConnected(e.getConnection());
        } catch (Throwable t) {
            Log.error("处理玩家连上语音时出错", t);
        }
    }

    private void disconnected(PlayerDisconnectedEvent e) {
        DuravUravad d = running;
        if (d == null || d.stopping()) return;
        try {
            d.playerDisconnected(e.getPlayerUuid());
        } catch (Throwable t) {
            Log.error("处理玩家断开语音时出错", t);
        }
    }
}
