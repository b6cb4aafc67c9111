/*
 * Recorders from ScriptedAudio replay a copy of its script, one step per Wait. The ScriptedAudio
 * methods count probes and record targets and begun formats under one mutex, so they can be read
 * from another thread. Each recorder reads the owner's other fields live through a raw pointer, so
 * the ScriptedAudio must outlive every recorder it connects. Wait first checks the stop and exit
 * fds without blocking, then plays the next step, and otherwise blocks on the fds for the
 * time-out.
 */
#include "platform/audio_fake.h"

#include <algorithm>

#include "platform/wait_handles.h"

namespace th::platform {

class ScriptedRecorder final : public AudioRecorder {
 public:
  ScriptedRecorder(ScriptedAudio* owner, RecordTarget target)
      : owner_(owner), target_(std::move(target)), script_(owner->script) {}

  std::string DeviceName() const override { return owner_->device_name; }

  Result<AudioFormat> MixFormat() override {
    if (owner_->mix_error) return *owner_->mix_error;
    return owner_->mix_format;
  }

  Status Begin(const AudioFormat& format) override {
    // The format is noted before the refusal check, so Begun lists refused attempts too.
    owner_->NoteBegin(format);
    const auto& refused = owner_->refused;
    if (std::find(refused.begin(), refused.end(), format) != refused.end()) {
      return MakeAudioError("pa_stream_connect_record", 19);  // "Not supported"
    }
    return Ok();
  }

  uint32_t BufferFrames() const override { return owner_->buffer_frames; }

  AudioWake Wait(std::chrono::milliseconds timeout, const AudioPacketSink& sink) override {
    const int fds[2] = {target_.stop_fd, target_.exit_fd};
    // A raised stop or exit fd is checked with a zero time-out before the script advances, so it
    // ends the Wait without using up a step.
    if (AudioWake w = Woken(WaitReadable(fds, 2, 0)); w != AudioWake::kTimeout) return w;
    if (next_ < script_.size()) {
      const ScriptedAudio::Step& step = script_[next_++];
      // The gate runs before the failure check, so it also runs for a failing step.
      if (step.before) step.before();
      if (step.fail) {
        failure_ = *step.fail;
        return AudioWake::kFailed;
      }
      // A step with neither packets nor failure falls through to the blocking wait, as does every
      // Wait after the script ran out.
      if (!step.packets.empty()) {
        for (const auto& p : step.packets) {
          sink(AudioPacket{p.data, p.frames, p.silent, p.discontinuity});
        }
        return AudioWake::kData;
      }
    }
    return Woken(WaitReadable(fds, 2, static_cast<int>(timeout.count())));
  }

  Error Failure() const override { return failure_; }

 private:
  // Index 0 is the stop fd and 1 the exit fd, matching the order of fds in Wait; anything else
  // counts as a time-out.
  static AudioWake Woken(int index) {
    if (index == 0) return AudioWake::kStopped;
    if (index == 1) return AudioWake::kTargetExited;
    return AudioWake::kTimeout;
  }

  ScriptedAudio* owner_;
  RecordTarget target_;
  std::vector<ScriptedAudio::Step> script_;
  size_t next_ = 0;
  Error failure_;
};

int ScriptedAudio::Probes() const {
  std::lock_guard lock(mu_);
  return probes_;
}

std::vector<RecordTarget> ScriptedAudio::Targets() const {
  std::lock_guard lock(mu_);
  return targets_;
}

std::vector<AudioFormat> ScriptedAudio::Begun() const {
  std::lock_guard lock(mu_);
  return begun_;
}

void ScriptedAudio::NoteBegin(const AudioFormat& f) {
  std::lock_guard lock(mu_);
  begun_.push_back(f);
}

Result<SoundServer> ScriptedAudio::Probe(std::chrono::milliseconds) {
  std::lock_guard lock(mu_);
  ++probes_;
  if (probe_error) return *probe_error;
  return server;
}

Result<AudioSnapshot> ScriptedAudio::Snapshot(std::chrono::milliseconds) {
  if (snapshot_error) return *snapshot_error;
  return snapshot;
}

Result<std::unique_ptr<AudioRecorder>> ScriptedAudio::Connect(const RecordTarget& target) {
  {
    std::lock_guard lock(mu_);
    // The target is recorded even when connect_error makes the call fail.
    targets_.push_back(target);
  }
  if (connect_error) return *connect_error;
  return std::unique_ptr<AudioRecorder>(std::make_unique<ScriptedRecorder>(this, target));
}

}  // namespace th::platform
