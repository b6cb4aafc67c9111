// Compile-only stand-in for the voice-chat mod's events.
package de.maxhenkel.voicechat.api.events;

public interface Event {}
