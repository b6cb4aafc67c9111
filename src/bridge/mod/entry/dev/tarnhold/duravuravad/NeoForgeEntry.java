package dev.tarnhold.duravuravad;

/** The NeoForge entry of the fallback build: empty, the voice-chat plugin does the work. */
@net.neoforged.fml.common.Mod("tarnhold_duravuravad")
public final class NeoForgeEntry {}
