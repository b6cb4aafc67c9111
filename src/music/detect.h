// What this PC can capture: per-process capture whenever a sound server (PulseAudio, or
// PipeWire's PulseAudio server) answers, nothing without one.
//
// Detect() asks the server at most once every 5 s and waits at most 1 s for it, so that
// status polls never hang on a dead server. Safe from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>

#include "music/capture.h"
#include "platform/audio.h"

namespace th::music {

struct Capability {
  std::string System;           // "PulseAudio", "PipeWire"; "" without a server
  std::string Version;          // the server's version ("16.1")
  music::Mode Mode = ModeNone;  // the best mode available
  bool Warn = false;            // only whole-system capture is possible
  // "PulseAudio（16.1）→ 按进程录音"; without a server a sentence that says so.
  std::string String() const;
};

// The capability for a server's own name and version ("pulseaudio" → "PulseAudio",
// "PulseAudio (on PipeWire 1.0.5)" → "PipeWire" 1.0.5).
Capability capabilityOf(const platform::SoundServer& server);

// The cached answer for one sound system.
class DetectCache {
 public:
  using Clock = std::chrono::steady_clock;
  DetectCache(platform::AudioSystem& system, std::function<Clock::time_point()> now,
              std::chrono::milliseconds keep = std::chrono::seconds(5),
              std::chrono::milliseconds wait = std::chrono::seconds(1));
  Capability Get();

 private:
  platform::AudioSystem& system_;
  std::function<Clock::time_point()> now_;
  const std::chrono::milliseconds keep_;
  const std::chrono::milliseconds wait_;
  std::mutex probe_mu_;  // one probe at a time; others wait for its answer
  std::mutex mu_;        // guards the two below
  bool have_ = false;
  Clock::time_point at_;
  Capability cached_;
};

// What the session's sound server allows.
Capability Detect();

}  // namespace th::music
