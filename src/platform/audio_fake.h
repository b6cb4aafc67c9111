// ScriptedAudio: an AudioSystem for tests that plays a script instead of talking to a
// sound server.
//
// Set the public fields before handing it out. Each recorder it connects plays
// `script`, one step per Wait: a step's `before` runs, then its packets are handed on at
// once; an idle step (and every Wait after the script ran out) waits for the time-out; a
// failing step ends the recording with its error. A raised stop fd or exit fd ends any Wait, as
// with the real server. What recorders were asked is recorded under the lock.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"

namespace th::platform {

class ScriptedAudio final : public AudioSystem {
 public:
  struct ScriptPacket {
    std::string data;
    int64_t frames = 0;
    bool silent = false;
    bool discontinuity = false;
  };
  struct Step {
    std::function<void()> before;  // runs on the recording thread first (a gate)
    std::vector<ScriptPacket> packets;
    std::optional<Error> fail;  // ends the recording with this error
  };

  // Probe: the server, or the error.
  SoundServer server{"pulseaudio", "16.1", "null"};
  std::optional<Error> probe_error;
  // Snapshot: the answer, or the error. Peaks are given as they are.
  AudioSnapshot snapshot;
  std::optional<Error> snapshot_error;
  // Connect.
  std::optional<Error> connect_error;
  std::string device_name;
  AudioFormat mix_format{2, 48000, 32, true, 0x3};
  std::optional<Error> mix_error;
  std::vector<AudioFormat> refused;  // Begin fails for these
  uint32_t buffer_frames = 48000;
  std::vector<Step> script;

  // Counts and arguments of the calls so far.
  int Probes() const;
  std::vector<RecordTarget> Targets() const;
  std::vector<AudioFormat> Begun() const;

  Result<SoundServer> Probe(std::chrono::milliseconds timeout) override;
  Result<AudioSnapshot> Snapshot(std::chrono::milliseconds peak_window) override;
  Result<std::unique_ptr<AudioRecorder>> Connect(const RecordTarget& target) override;

 private:
  friend class ScriptedRecorder;
  void NoteBegin(const AudioFormat& f);

  mutable std::mutex mu_;
  int probes_ = 0;
  std::vector<RecordTarget> targets_;
  std::vector<AudioFormat> begun_;
};

}  // namespace th::platform
