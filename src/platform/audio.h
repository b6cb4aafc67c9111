// The sound server as the music capture sees it: who it is, which playback devices
// (sinks) and playing streams (sink inputs) it has, and recordings of what it plays.
//
// On Linux the server is PulseAudio or PipeWire's PulseAudio server, reached through
// libpulse. The library is loaded the first time SessionAudio() is used, never at start,
// so a machine without it still runs the program (every call then fails with the reason).
// A whole-system recording records the sink's monitor source; a per-process recording
// follows every sink input of the process and its descendants through monitor streams
// (appearing and vanishing inputs included) and sums them.
//
// ScriptedAudio (audio_fake.h) is the fake for tests.
//
// Threads: AudioSystem methods may be called from any thread, each call with a server
// connection of its own. An AudioRecorder belongs to the thread that connected it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace th::platform {

// Interleaved frames of `channels` samples; integers are signed little-endian.
struct AudioFormat {
  int channels = 0;
  int rate = 0;
  int bits = 0;
  bool is_float = false;
  // Speaker positions in ascending bit order, as in a Windows layout mask (0x1 front
  // left, 0x2 front right, 0x4 centre, 0x8 low frequency, ...); 0 = not known.
  uint32_t channel_mask = 0;

  bool operator==(const AudioFormat&) const = default;
};

// A failed call to the sound server: the step (the call, "pa_stream_connect_record") and
// the server's error code. Attached to the Error whose text is Text().
struct AudioError : ErrorDetail {
  std::string Step;
  int Code = 0;

  AudioError(std::string step, int code) : Step(std::move(step)), Code(code) {}
  // Step, " → " and the server library's text for the code.
  std::string Text() const;
};
// The Error of a failed call, carrying its AudioError.
Error MakeAudioError(std::string step, int code);

// Who answered.
struct SoundServer {
  std::string name;     // "pulseaudio", "PulseAudio (on PipeWire 1.0.5)"
  std::string version;  // "16.1"
  std::string default_sink;
};

// A playback device.
struct AudioSink {
  uint32_t index = 0;
  std::string name;         // the id a recording names
  std::string description;  // for people; may be empty
};

// A stream that plays into a sink.
struct AudioSinkInput {
  uint32_t index = 0;
  uint32_t sink = 0;  // index of its sink
  uint32_t pid = 0;   // pipewire.sec.pid, else application.process.id; 0 when not given
  std::string app_name;
  bool corked = false;  // paused by its program
  float peak = 0;       // 0..1 over the last peak window; 0 when not measured
};

struct AudioSnapshot {
  SoundServer server;
  std::vector<AudioSink> sinks;
  std::vector<AudioSinkInput> inputs;
};

// Captured audio handed on by AudioRecorder::Wait.
struct AudioPacket {
  std::string_view data;  // frames × the format's frame size bytes; empty when silent
  int64_t frames = 0;
  bool silent = false;         // a stretch of silence the server reported without data
  bool discontinuity = false;  // audio was lost before this packet
};
using AudioPacketSink = std::function<void(const AudioPacket&)>;

// What to record.
struct RecordTarget {
  // Whole system: the monitor of `device` (a sink name; "" = the default sink), or with
  // `input_device` the default recording source. Otherwise per process: `pid` and its
  // descendants.
  bool whole_system = false;
  bool input_device = false;
  std::string device;
  uint32_t pid = 0;
  // Waits end when one of these becomes readable (-1 = none): a stop request, the end
  // of the recorded process.
  int stop_fd = -1;
  int exit_fd = -1;
  // Receives a line for each step with the server; may be empty.
  std::function<void(const std::string&)> log;
};

// What ended one AudioRecorder::Wait. kStreamsGone: a per-process recording had streams
// and all of them have been gone for a while (a program that quits from a sandbox, whose
// process cannot be watched from here, ends so).
enum class AudioWake { kTimeout, kData, kStopped, kTargetExited, kStreamsGone, kFailed };

// One connection set up to record. Used by the thread that connected it only.
class AudioRecorder {
 public:
  virtual ~AudioRecorder() = default;
  // The description of the recorded sink (whole system), "" otherwise or when unknown.
  virtual std::string DeviceName() const = 0;
  // The recorded sink's own format (whole system only). Fails when the call fails or
  // the format cannot be read as AudioFormat.
  virtual Result<AudioFormat> MixFormat() = 0;
  // Starts recording, the server converting into `format`. Fails with an AudioError;
  // after a failure Begin may be tried again with another format.
  virtual Status Begin(const AudioFormat& format) = 0;
  // The recording buffer in frames, once begun.
  virtual uint32_t BufferFrames() const = 0;
  // Waits up to `timeout` for audio, the stop fd or the exit fd. Audio that arrived is
  // handed to `sink` in order before kData returns. A stop wins over an exit, both over
  // audio. After kFailed, Failure() tells why.
  virtual AudioWake Wait(std::chrono::milliseconds timeout, const AudioPacketSink& sink) = 0;
  virtual Error Failure() const = 0;
};

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // Asks the server who it is; fails when none answers within `timeout`.
  virtual Result<SoundServer> Probe(std::chrono::milliseconds timeout) = 0;
  // The sinks and sink inputs. With a `peak_window` above zero every input gets its peak
  // over about that last stretch, read from level meters that keep running between calls
  // (at most 32, each closed when its input goes, all after a minute without a call); a
  // playing input new to them is waited for until its first reading, a few seconds at
  // most (inputs that sent nothing: 0).
  virtual Result<AudioSnapshot> Snapshot(std::chrono::milliseconds peak_window) = 0;
  // Connects for one recording: resolves the sink (whole system) and sets up the
  // notices of new streams (per process). Fails with the step that failed.
  virtual Result<std::unique_ptr<AudioRecorder>> Connect(const RecordTarget& target) = 0;
};

// The sound server of this session, reached through libpulse ($PULSE_SERVER, else the
// user's runtime folder). The same object for the whole process.
AudioSystem& SessionAudio();

}  // namespace th::platform
