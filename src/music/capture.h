// Audio capture: what the PC plays, as a steady stream of numbered 20 ms frames of
// 48 kHz mono 16-bit audio.
//
// Two modes: per process (the sound of one program and its child processes) and whole
// system (everything one playback device plays, the default one unless named). Start
// opens the stream on a thread of its own and returns once it runs or has failed; the
// reader takes Frames(), looks at Info(), and ends the capture with Stop(). A capture
// also ends by itself when its target program exits or, having played, has had no stream
// for a few seconds (Err() then wraps ErrProcessExited), or at the first failure of the
// sound server. A reader that does not keep up loses the newest frames (Seq shows the
// gaps) and never slows the capture.
//
// Threads: every Capture method may be called from any thread. The Log callback runs on
// the capture thread. Destroying a Capture stops it and waits for its thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "music/format.h"
#include "music/frame_queue.h"
#include "platform/audio.h"
#include "platform/wait_handles.h"
#include "util/result.h"

namespace th::music {

// A failed call to the sound server: Step and Code, printed as step, " → " and the
// server's text for the code. Found on an Error with DetailOf<AudioError>().
using AudioError = platform::AudioError;

// The error value that the capture of an exited target program wraps
// ("目标进程已退出（PID n）").
extern const Error ErrProcessExited;

// 0 = no capture possible (Detect only), 1 = per process, 2 = whole system.
enum Mode : int { ModeNone = 0, ModeProcess = 1, ModeSystem = 2 };
// "按进程录音", "整机录音", else "未知方式(%d)".
std::string String(Mode m);

struct Options {
  music::Mode Mode = ModeNone;
  // Target of per-process capture; REQUIRES: non-zero in mode 1.
  uint32_t PID = 0;
  // Whole system only: the playback device's id (ListDevices); "" = the default one.
  std::string Device;
  // The one format to ask for ("float", "pcm16", "pcm16-44k", "native"); "" = the
  // mode's list (attemptsFor).
  std::string Format;
  // Linear gain; 0 means 1. Negative values are refused.
  double Gain = 0;
  // Slots of the frame queue; 0 or less means 50 (one second).
  int Queue = 0;
  // Receives a line for each step; may be empty.
  std::function<void(const std::string&)> Log;

  // Internal, for tests: record the default recording source instead of a playback
  // device's monitor, and the time after which a capture that saw no packet says so.
  bool inputDevice = false;
  std::chrono::milliseconds noDataAfter{3000};
};

// Fails with the first problem of the options (mode, PID, device, gain, format name).
Status validate(const Options& o);

// One format to ask the sound server for.
struct initAttempt {
  std::string name;
  sampleFormat format;   // unset for "native": the device's own format
  bool convert = false;  // the server converts into it
  bool native = false;
};

// The formats to try, in order: the named one, or "float", "pcm16", "pcm16-44k" (per
// process) or "float", "native" (whole system).
Result<std::vector<initAttempt>> attemptsFor(Mode mode, const std::string& format);

// What was opened.
struct StreamInfo {
  music::Mode Mode = ModeNone;
  std::string Device;          // the device's description (whole system)
  std::string Format;          // the attempt that succeeded
  std::string Input;           // the stream's format ("float32 2 声道 48000Hz")
  std::string Convert;         // the converter's steps
  bool SystemConvert = false;  // the server converts into Input
  uint32_t BufferFrames = 0;
  std::string Warning;  // whole system only
};

// Running counters of one capture.
struct Stats {
  uint64_t Packets = 0;
  uint64_t InFrames = 0;  // at the stream's rate
  uint64_t SilentPackets = 0;
  uint64_t Discontinuities = 0;
  uint64_t Frames = 0;   // queued
  uint64_t Dropped = 0;  // lost at a full queue
};

class Capture {
 public:
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  StreamInfo Info() const { return info_; }
  // Closed after the last frame once the capture has ended.
  FrameQueue& Frames() { return *frames_; }
  // Closed once the capture thread has finished and released everything.
  const DoneSignal& Done() const { return done_; }
  // Why the capture ended; ok while running and after a requested stop.
  Status Err() const;
  // Ends the capture (once; later calls only wait) and returns Err().
  Status Stop();
  Stats stats() const;

 private:
  friend class CaptureRun;
  friend Result<std::unique_ptr<Capture>> Start(const Options& opts, platform::AudioSystem& system);
  Capture() = default;

  StreamInfo info_;
  std::unique_ptr<FrameQueue> frames_;
  DoneSignal done_;
  std::unique_ptr<platform::WakeEvent> stop_;
  std::once_flag stop_once_;
  mutable std::mutex mu_;
  Status err_;
  Stats stats_;
  std::thread thread_;
};

// Starts a capture of what the session's sound server plays. Fails with the reason;
// nothing is left running then.
Result<std::unique_ptr<Capture>> Start(const Options& opts);
// The same over another sound system (tests hand in a fake).
Result<std::unique_ptr<Capture>> Start(const Options& opts, platform::AudioSystem& system);

}  // namespace th::music
