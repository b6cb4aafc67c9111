package dev.tarnhold.duravuravad;

import de.maxhenkel.voicechat.api.ServerLevel;
import de.maxhenkel.voicechat.api.ServerPlayer;
import de.maxhenkel.voicechat.api.VoicechatConnection;
import de.maxhenkel.voicechat.api.VoicechatServerApi;
import de.maxhenkel.voicechat.api.VolumeCategory;
import de.maxhenkel.voicechat.api.audiochannel.StaticAudioChannel;
import de.maxhenkel.voicechat.api.opus.OpusEncoder;
import de.maxhenkel.voicechat.api.opus.OpusEncoderMode;
import java.util.ArrayList;
import java.util.Collections;
import java.util.LinkedHashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.UUID;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * A voice server for tests: players with connections, a static channel that records its
 * targets, every packet sent to each target and every flush, and an encoder that turns a
 * frame into a few bytes (its first sample and a count).
 */
final class FakeVoicechat implements VoicechatServerApi {
    final List<String> calls = Collections.synchronizedList(new ArrayList<>());
    final Map<UUID, AtomicInteger> received = new ConcurrentHashMap<>();
    final AtomicInteger flushes = new AtomicInteger();
    final AtomicInteger encoded = new AtomicInteger();
    volatile VolumeCategory category;
    volatile Channel shared;

    /** A game player whose profile carries a name, found by reflection like the real one. */
    public static final class GameProfile {
        private final String name;

        GameProfile(String name) {
            this.name = name;
        }

        public String getName() {
            return name;
        }
    }

    public static final class GamePlayer {
        private final GameProfile profile;

        GamePlayer(String name) {
            profile = new GameProfile(name);
        }

        public GameProfile getGameProfile() {
            return profile;
        }
    }

    static final class Player implements ServerPlayer {
        final UUID id;
        final GamePlayer game;
        final Connection connection = new Connection(this);

        Player(UUID id, String name) {
            this.id = id;
            this.game = new GamePlayer(name);
        }

        @Override
        public UUID getUuid() {
            return id;
        }

        @Override
        public Object getEntity() {
            return game;
        }

        @Override
        public Object getPlayer() {
            return game;
        }

        @Override
        public ServerLevel getServerLevel() {
            return () -> null;
        }

        String name() {
            return game.getGameProfile().getName();
        }
    }

    static final class Connection implements VoicechatConnection {
        final Player player;

        Connection(Player player) {
            this.player = player;
        }

        @Override
        public ServerPlayer getPlayer() {
            return player;
        }
    }

    final class Channel implements StaticAudioChannel {
        final UUID id;
        final Set<Player> targets = Collections.synchronizedSet(new LinkedHashSet<>());
        volatile String categoryId;
        volatile Boolean bypass;

        Channel(UUID id) {
            this.id = id;
        }

        @Override
        public void setCategory(String category) {
            categoryId = category;
        }

        @Override
        public void send(byte[] opusData) {
            synchronized (targets) {
                for (Player p : targets) received.computeIfAbsent(p.id, k -> new AtomicInteger()).incrementAndGet();
            }
        }

        @Override
        public void flush() {
            flushes.incrementAndGet();
            calls.add("flush");
        }

        @Override
        public boolean isClosed() {
            return false;
        }

        @Override
        public void setBypassGroupIsolation(boolean b) {
            bypass = b;
            calls.add("bypass " + b);
        }

        @Override
        public void addTarget(VoicechatConnection c) {
            Player p = ((Connection) c).player;
            targets.add(p);
            calls.add("addTarget " + p.name());
        }

        @Override
        public void removeTarget(VoicechatConnection c) {
            Player p = ((Connection) c).player;
            targets.remove(p);
            calls.add("removeTarget " + p.name());
        }

        @Override
        public void clearTargets() {
            targets.clear();
            calls.add("clearTargets");
        }
    }

    @Override
    public OpusEncoder createEncoder(OpusEncoderMode mode) {
        calls.add("createEncoder " + mode);
        return new OpusEncoder() {
            @Override
            public byte[] encode(short[] raw) {
                encoded.incrementAndGet();
                return new byte[] {(byte) raw[0], (byte) (raw[0] >> 8), (byte) raw.length};
            }

            @Override
            public void resetState() {}

            @Override
            public boolean isClosed() {
                return false;
            }

            @Override
            public void close() {}
        };
    }

    @Override
    public VolumeCategory.Builder volumeCategoryBuilder() {
        return new VolumeCategory.Builder() {
            String id;

            @Override
            public VolumeCategory.Builder setId(String v) {
                id = v;
                return this;
            }

            @Override
            public VolumeCategory.Builder setName(String v) {
                return this;
            }

            @Override
            public VolumeCategory.Builder setDescription(String v) {
                return this;
            }

            @Override
            public VolumeCategory.Builder setIcon(int[][] v) {
                return this;
            }

            @Override
            public VolumeCategory build() {
                final String built = id;
                return () -> built;
            }
        };
    }

    @Override
    public void registerVolumeCategory(VolumeCategory c) {
        category = c;
        calls.add("registerVolumeCategory " + c.getId());
    }

    @Override
    public StaticAudioChannel createStaticAudioChannel(UUID id, ServerLevel level, VoicechatConnection c) {
        throw new AssertionError("the shared channel is used with this voice server");
    }

    @Override
    public StaticAudioChannel createStaticAudioChannel(UUID id) {
        Channel ch = new Channel(id);
        shared = ch;
        calls.add("createStaticAudioChannel " + id);
        return ch;
    }

    int receivedBy(Player p) {
        AtomicInteger n = received.get(p.id);
        return n == null ? 0 : n.get();
    }
}
