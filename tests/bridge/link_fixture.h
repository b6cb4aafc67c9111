// What the link tests share: quick options, the wait for a link's end and the fake mod's
// side of the greeting.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/fake_mod.h"
#include "bridge/link.h"
#include "util/deadline.h"

namespace th::bridge {

inline constexpr std::string_view kToken = "0123456789abcdef";

// Short delays and a fast ping; `logs` (guarded by `logs_mu`) collects the log lines.
inline Options Quick(const std::filesystem::path& dir, std::vector<std::string>* logs = nullptr,
                     std::mutex* logs_mu = nullptr) {
  using namespace std::chrono_literals;
  Options o{.Dir = dir,
            .Name = "Tarnhold：测试",
            .Grace = 400ms,
            .BusyWait = 1000ms,
            .RetryDelay = 50ms,
            .pingEvery = 50ms,
            .readIdle = 2000ms};
  if (logs != nullptr) {
    o.Logf = [logs, logs_mu](const std::string& line) {
      std::lock_guard lock(*logs_mu);
      logs->push_back(line);
    };
  }
  return o;
}

// Whether the link's thread ended within a generous bound.
inline bool Ended(const Client& c) {
  return util::WaitAny({c.Done()}, std::chrono::steady_clock::now() + std::chrono::seconds(20));
}

// Reads HELLO and answers WELCOME; false when the greeting was not as expected.
inline bool Greet(FakePeer& peer, std::string_view token = kToken) {
  auto hello = peer.Read();
  if (!hello || hello->type != kHello) return false;
  const std::string& p = hello->payload;
  if (p.size() < 3 || p[0] != 1 || p[1] != 0) return false;
  const size_t t = static_cast<unsigned char>(p[2]);
  if (p.substr(3, t) != token || p.substr(3 + t) != "Tarnhold：测试") return false;
  return peer.Write(kWelcome, WelcomePayload());
}

// Sets `flag` when destroyed: a fake mod's handler that waits for the flag ends on every
// path out of a test, before the mod joins it. Declare it after the mod.
struct SetAtExit {
  std::atomic<bool>& flag;
  ~SetAtExit() { flag = true; }
};

// Greets, then reads whatever comes until the connection ends.
inline void GreetAndListen(FakePeer& peer) {
  if (!Greet(peer)) return;
  while (peer.Read()) {
  }
}

}  // namespace th::bridge
