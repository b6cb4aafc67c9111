package dev.tarnhold.duravuravad;

/** The Forge entry of the fallback build: empty, the voice-chat plugin does the work. */
@net.minecraftforge.fml.common.Mod("tarnhold_duravuravad")
public final class ForgeEntry {}
