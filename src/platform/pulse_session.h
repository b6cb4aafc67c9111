// One connection to the sound server through libpulse, driven on the calling thread: a
// main loop of its own, a connected context, and the blocking queries the listings and
// recordings need. Every wait has a deadline, so a server that stops answering costs
// time, never a hang.
//
// A session belongs to the thread that made it. Texts read from the server are cut to a
// sane length and made valid UTF-8; lists are cut at kMaxListed entries.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "platform/pulse_lib.h"

namespace th::platform {

using PulseClock = std::chrono::steady_clock;

// The most entries a listing keeps.
inline constexpr size_t kMaxListed = 1024;

// A sink (or a source) with what a recording of it needs.
struct PulseSink {
  AudioSink sink;
  std::string monitor_source;  // the source that records it (for a source: its own name)
  pa_sample_spec sample{};
  pa_channel_map map{};
};

class PulseSession {
 public:
  // Connects with a fresh main loop; gives up at `deadline`. Fails when libpulse cannot
  // be loaded or no server answers.
  static Result<std::unique_ptr<PulseSession>> Connect(PulseClock::time_point deadline);
  ~PulseSession();
  PulseSession(const PulseSession&) = delete;
  PulseSession& operator=(const PulseSession&) = delete;

  const PulseLib& pa() const { return *pa_; }
  pa_context* context() const { return ctx_; }
  pa_mainloop_api* api() const { return api_; }

  // One pass of the main loop, waiting at most `wait` for an event. False when the loop
  // itself failed.
  bool Iterate(std::chrono::microseconds wait);
  // Runs the loop until `done()` holds. Fails when the connection breaks or `deadline`
  // passes first; `step` names what was waited for.
  Status RunUntil(const std::function<bool()>& done, PulseClock::time_point deadline,
                  std::string_view step);
  // Runs the loop until `op` has finished, then releases it; a null `op` is the failure
  // of `step`.
  Status Await(pa_operation* op, PulseClock::time_point deadline, std::string_view step);

  // Whether the connection is up.
  bool Ready() const;
  // The error of a failed call of `step`, with the connection's last error code.
  Error CallFailed(std::string_view step) const;

 private:
  PulseSession(const PulseLib* pa, pa_mainloop* loop, pa_context* ctx);
  const PulseLib* pa_;
  pa_mainloop* loop_;
  pa_mainloop_api* api_;
  pa_context* ctx_;
};

// Who the server is.
Result<SoundServer> QueryServer(PulseSession& s, PulseClock::time_point deadline);
// Every sink, in the server's order.
Result<std::vector<PulseSink>> QuerySinks(PulseSession& s, PulseClock::time_point deadline);
// One sink by name; fails when there is none.
Result<PulseSink> QuerySink(PulseSession& s, const std::string& name,
                            PulseClock::time_point deadline);
// One source by name; fails when there is none.
Result<PulseSink> QuerySource(PulseSession& s, const std::string& name,
                              PulseClock::time_point deadline);
// Every sink input, in the server's order.
Result<std::vector<AudioSinkInput>> QuerySinkInputs(PulseSession& s,
                                                    PulseClock::time_point deadline);

// A record stream of `sample`/`map` on `source`, monitoring only the sink input
// `monitor_input` unless that is PA_INVALID_INDEX; `attr` and `flags` as the server
// takes them. Callbacks are set by the caller before the main loop runs again. Fails
// with the step that failed; nothing is left behind then.
Result<pa_stream*> OpenRecordStream(PulseSession& s, const pa_sample_spec& sample,
                                    const pa_channel_map& map, const std::string& source,
                                    uint32_t monitor_input, const pa_buffer_attr& attr,
                                    pa_stream_flags_t flags);
// Disconnects and releases a stream, its callbacks cleared first.
void CloseStream(const PulseLib& pa, pa_stream* stream);

// The property in which PipeWire's PulseAudio server names the process id of a client
// as its socket saw it.
inline constexpr char kHostPidProperty[] = "pipewire.sec.pid";

// What the program keeps of a sink input record: its process id is the host's
// (kHostPidProperty) where the server gives it, else the one the client stated.
AudioSinkInput SinkInputOf(const PulseLib& pa, const pa_sink_input_info& info);
// A server text cut to 1024 bytes and made valid UTF-8; "" for null.
std::string ServerText(const char* s);

// The AudioFormat of a server sample sample and channel map; fails for sample formats the
// converter cannot read (8-bit, a-law, big-endian, 24 bits in 32). The mask is 0 when
// the map is not a set of distinct Windows positions in ascending order.
Result<AudioFormat> FormatOfSample(const PulseLib& pa, const pa_sample_spec& sample,
                                   const pa_channel_map& map);
// The server sample sample and channel map for an AudioFormat; fails for a format the
// server has no sample format for (64-bit floats).
Status SampleOfFormat(const PulseLib& pa, const AudioFormat& f, pa_sample_spec* sample,
                      pa_channel_map* map);

}  // namespace th::platform
