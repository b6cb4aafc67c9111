// LAN login and sessions: the session value a LAN browser's cookie must carry, its
// renewal when LAN access is turned off or the password changes, the login limiter, and
// the password check (bcrypt, or the older SHA-256 form that a login upgrades).
//
// The limiter holds at most one login per address and 8 in all. An address whose
// password was wrong must wait before its next try (1 s, doubling with each further
// failure up to 60 s; a success or 15 minutes without a failure forget them), and while
// it has recent failures it may take only the slots that addresses without failures
// leave free: the last 4 of the 8 are kept for those, so guessing addresses cannot keep
// the user out.
//
// One Sessions object lives in the HTTP server for the life of the process; every start
// makes a new session value, so all LAN sessions end with a restart. Thread-safe: the
// session lock guards the value and what the last synchronisation saw, the limiter lock
// the logins in flight and the failures; neither is held while a password is checked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"

namespace th::app {
struct Config;
}

namespace th::web {

struct Request;

inline constexpr std::string_view kSessionCookie = "vst_session";
// At most this many logins are checked at once (and one per address).
inline constexpr int kMaxLoginsInFlight = 8;
// Of those, this many are kept for addresses without recent failures.
inline constexpr int kLoginSlotsKeptForClean = 4;
// The wait after a wrong password: doubling from the first, capped.
inline constexpr std::chrono::seconds kLoginBackoffFirst{1};
inline constexpr std::chrono::seconds kLoginBackoffMax{60};
// Failures older than this are forgotten.
inline constexpr std::chrono::minutes kLoginFailureMemory{15};
// At most this many addresses with failures are remembered (the oldest go first).
inline constexpr size_t kLoginFailuresKept = 4096;
// The largest login body.
inline constexpr size_t kMaxLoginBody = 4096;

// LAN access on and a password set.
bool LANMode(const app::Config& cfg);

// 24 random bytes as 48 lower-case hexadecimal digits.
std::string newSessionValue();

// Whether `password` matches the stored hash: bcrypt for a hash beginning with "$2",
// else the lower-case hexadecimal SHA-256 of the password compared in constant time.
bool checkPassword(std::string_view stored, std::string_view password);


class Sessions {
 public:
  explicit Sessions(const util::Clock& clock = util::WallClock());

  // Brings the session value up to date with the settings and returns it: a new value
  // when LAN mode was on at the last call and is off now, or when the password hash seen
  // last was set and differs from the current one.
  std::string syncSession(const app::Config& cfg);

  // Whether the request's first vst_session cookie carries `value`.
  static bool validSession(const Request& req, std::string_view value);

  // Takes a login slot for the peer address: none (refused) when that address already
  // has a login in flight, is still waiting after a wrong password, or no slot is free
  // for it (8 in flight; 4 when it has recent failures). The returned function gives the
  // slot back.
  std::function<void()> acquireLogin(const std::string& peer);
  // The outcome of a password check from that address.
  void LoginFailed(const std::string& peer);
  void LoginSucceeded(const std::string& peer);

 private:
  std::mutex mu_;  // guards value_, last_lan_ and last_hash_
  std::string value_;
  bool last_lan_ = false;
  std::string last_hash_;

  struct Failures {
    int count = 0;
    util::SysTime last;
    util::SysTime next_try;
  };
  // Drops failures older than the memory; REQUIRES: limit_mu_ held.
  void ForgetOldFailures(util::SysTime now);

  const util::Clock& clock_;
  std::mutex limit_mu_;  // guards hosts_, in_flight_ and failures_
  std::set<std::string, std::less<>> hosts_;
  int in_flight_ = 0;
  std::map<std::string, Failures, std::less<>> failures_;
};

}  // namespace th::web
