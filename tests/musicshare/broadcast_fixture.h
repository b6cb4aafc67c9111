// A broadcast's surroundings in the test's own process: a scripted capture, the mod's
// end of the audio link, and a running NeoForge server with the bridge and SVC in mods.
#pragma once

#include <condition_variable>
#include <fstream>

#include "bridge/fake_mod.h"
#include "bridge/jar.h"
#include "musicshare/broadcast.h"
#include "musicshare/fixture.h"
#include "support/eventually.h"

namespace th::musicshare::testing {

using namespace std::chrono_literals;
using testsupport::Eventually;

// A capture whose frames, end and error the test decides.
class FakeCapture : public Capturer {
 public:
  explicit FakeCapture(music::StreamInfo info) : info_(std::move(info)) {}
  Status Err() const override {
    std::lock_guard lock(mu_);
    return err_;
  }
  music::FrameQueue& Frames() override { return q_; }
  music::StreamInfo Info() const override { return info_; }
  Status Stop() override {
    std::unique_lock lock(mu_);
    ++stops_;
    cv_.wait(lock, [&] { return !holdStop_; });
    q_.Close();
    return err_;
  }
  // The capture ends by itself with `err` (none: without an error).
  void End(Status err) {
    {
      std::lock_guard lock(mu_);
      err_ = std::move(err);
    }
    q_.Close();
  }
  void HoldStop(bool hold) {
    std::lock_guard lock(mu_);
    holdStop_ = hold;
    cv_.notify_all();
  }
  int Stops() const {
    std::lock_guard lock(mu_);
    return stops_;
  }
  void Push(std::vector<int16_t> samples) { q_.TryPush({seq_++, std::move(samples)}); }

 private:
  const music::StreamInfo info_;
  music::FrameQueue q_{50};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Status err_;
  bool holdStop_ = false;
  int stops_ = 0;
  uint64_t seq_ = 0;
};

// The mod's end: greets, answers pings with a status of two listeners, keeps the PCM
// blocks and the END reason.
class ModPeer {
 public:
  ModPeer()
      : mod_([this](bridge::FakePeer& peer, int) {
          auto hello = peer.Read();
          if (!hello || hello->type != bridge::kHello) return;
          peer.Write(bridge::kWelcome, bridge::WelcomePayload());
          for (;;) {
            auto f = peer.Read(30s);
            if (!f) return;
            std::lock_guard lock(mu_);
            if (f->type == bridge::kPing) {
              peer.Write(bridge::kPong, f->payload);
              std::string st(25, '\0');
              st[0] = 2;   // listeners
              st[2] = 3;   // buffered
              st[4] = 1;   // source: a broadcast
              st[17] = 4;  // dropped
              st[21] = 5;  // underruns
              peer.Write(bridge::kStatus, st);
            } else if (f->type == bridge::kPCM) {
              const auto* b = reinterpret_cast<const unsigned char*>(f->payload.data());
              std::vector<int16_t> s;
              for (size_t i = 4; i + 1 < f->payload.size(); i += 2)
                s.push_back(int16_t(b[i] | b[i + 1] << 8));
              blocks_.push_back(std::move(s));
            } else if (f->type == bridge::kEnd) {
              end_ = f->payload;
              return;
            }
          }
        }) {}

  void Prepare(const fs::path& dir) { mod_.Prepare(dir); }
  std::vector<std::vector<int16_t>> Blocks() {
    std::lock_guard lock(mu_);
    return blocks_;
  }
  std::string End() {
    std::lock_guard lock(mu_);
    return end_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<int16_t>> blocks_;
  std::string end_;
  bridge::FakeMod mod_;  // last: its threads use the fields above
};

struct AutoStop {
  std::string inst, reason;
  bool failed = false;
};

class BroadcastTest : public MusicServiceTest {
 protected:
  // A running NeoForge server with the bridge and SVC installed.
  fs::path addReady(const std::string& name) {
    fs::path dir = addServer(name);
    insts_->SetStatus(name, "running");
    putBridge(dir);
    putSVC(dir);
    return dir;
  }
  static void putBridge(const fs::path& dir) {
    fs::create_directories(dir / "mods");
    auto row = bridge::jarFile("main");
    auto bytes = bridge::Jar("main");
    ASSERT_TRUE(row && bytes);
    std::ofstream(dir / "mods" / row->installed, std::ios::binary) << *bytes;
  }
  static void putSVC(const fs::path& dir);

  // A service whose capture is a FakeCapture and whose link is quick.
  std::shared_ptr<Service> make(Deps d) { return std::make_shared<Service>(quick(std::move(d))); }
  Deps quick(Deps d) {
    d.tick = 30ms;
    d.settle = 20ms;
    d.StartCapture = [this](const music::Options& o) -> Result<std::unique_ptr<Capturer>> {
      std::unique_lock lock(capMu_);
      opts_.push_back(o);
      if (!captureErr_.empty()) return Error(captureErr_);
      capGate_.wait(lock, [&] { return !holdCapture_; });
      auto c = std::make_unique<FakeCapture>(music::StreamInfo{
          .Mode = o.Mode, .Device = deviceName_, .Input = "pcm16 2 声道 48000Hz"});
      cap_ = c.get();
      return std::unique_ptr<Capturer>(std::move(c));
    };
    d.clientOpts = [](bridge::Options& o) {
      o.Grace = 400ms;
      o.BusyWait = 1000ms;
      o.RetryDelay = 50ms;
      o.pingEvery = 50ms;
    };
    d.OnAutoStop = [this](const std::string& inst, const std::string& reason, bool failed) {
      std::lock_guard lock(capMu_);
      autoStops_.push_back({inst, reason, failed});
    };
    return d;
  }
  std::vector<AutoStop> autoStops() {
    std::lock_guard lock(capMu_);
    return autoStops_;
  }
  FakeCapture* cap() {
    std::lock_guard lock(capMu_);
    return cap_;
  }
  void holdCapture(bool hold) {
    std::lock_guard lock(capMu_);
    holdCapture_ = hold;
    capGate_.notify_all();
  }
  std::optional<EndView> lastOf(Service& s, const std::string& inst) {
    std::lock_guard lock(s.mu);
    auto it = s.last.find(inst);
    if (it == s.last.end()) return std::nullopt;
    return it->second;
  }

  std::mutex capMu_;
  std::condition_variable capGate_;
  bool holdCapture_ = false;
  std::string captureErr_;
  std::string deviceName_;
  std::vector<music::Options> opts_;
  std::vector<AutoStop> autoStops_;
  FakeCapture* cap_ = nullptr;
};

}  // namespace th::musicshare::testing
