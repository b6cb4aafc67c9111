/*
 * Maps a sound server's reply to a capture capability and caches it. Get serves the cached answer
 * while it is younger than keep_. Otherwise one caller probes under probe_mu_, while the others
 * wait on that lock and then take its result. A failed probe is cached too, as an empty Capability
 * with ModeNone.
 */
#include "music/detect.h"

#include <fmt/format.h>

namespace th::music {

std::string Capability::String() const {
  if (Mode == ModeNone) return "没有可用的声音服务（PulseAudio 或 PipeWire）";
  return fmt::format("{}（{}）→ {}", System, Version, music::String(Mode));
}

Capability capabilityOf(const platform::SoundServer& server) {
  Capability c;
  // Any server that answers gives per-process capture; Warn is never set here.
  c.Mode = ModeProcess;
  c.System = server.name;
  c.Version = server.version;
  constexpr std::string_view kOnPipeWire = "(on PipeWire ";
  if (auto at = server.name.find(kOnPipeWire); at != std::string::npos) {
    std::string rest = server.name.substr(at + kOnPipeWire.size());
    if (auto close = rest.find(')'); close != std::string::npos) rest.resize(close);
    c.System = "PipeWire";
    c.Version = rest;
  } else if (server.name == "pulseaudio") {
    c.System = "PulseAudio";
  }
  return c;
}

DetectCache::DetectCache(platform::AudioSystem& system, std::function<Clock::time_point()> now,
                         std::chrono::milliseconds keep, std::chrono::milliseconds wait)
    : system_(system), now_(std::move(now)), keep_(keep), wait_(wait) {}

Capability DetectCache::Get() {
  auto fresh = [&](Capability* out) {
    std::lock_guard lock(mu_);
    if (!have_ || now_() - at_ >= keep_) return false;
    *out = cached_;
    return true;
  };
  Capability c;
  if (fresh(&c)) return c;
  std::lock_guard probing(probe_mu_);
  if (fresh(&c)) return c;  // another caller probed meanwhile
  auto server = system_.Probe(wait_);
  c = server ? capabilityOf(*server) : Capability{};
  std::lock_guard lock(mu_);
  have_ = true;
  // The time is taken after the probe, so the answer stays fresh for keep_ from when it arrived
  // rather than from when the probe began.
  at_ = now_();
  cached_ = c;
  return c;
}

Capability Detect() {
  static DetectCache cache(platform::SessionAudio(), [] { return DetectCache::Clock::now(); });
  return cache.Get();
}

}  // namespace th::music
