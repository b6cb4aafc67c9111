// LAN login and sessions: the session value a LAN browser's cookie must carry, its
// renewal when LAN access is turned off or the password changes, the login limiter
// (web/login_limiter.h), and the password check (bcrypt, or the older SHA-256 form that
// a login upgrades).
//
// One Sessions object lives in the HTTP server for the life of the process; every start
// makes a new session value, so all LAN sessions end with a restart. Thread-safe: the
// session lock guards the value and what the last synchronisation saw; the limiter has
// its own lock; neither is held while a password is checked.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "util/clock.h"
#include "util/result.h"
#include "web/login_limiter.h"

namespace th::app {
struct Config;
}

namespace th::web {

struct Request;

inline constexpr std::string_view kSessionCookie = "vst_session";
// The largest login body.
inline constexpr size_t kMaxLoginBody = 4096;

// LAN access on and a password set.
bool LANMode(const app::Config& cfg);

// The login limiter's file of known addresses: "known_logins.json" in the folder "data"
// of the data root; empty while no data root is set.
std::filesystem::path KnownLoginsFile();

// 24 random bytes as 48 lower-case hexadecimal digits.
std::string newSessionValue();

// Whether `password` matches the stored hash: bcrypt for a hash beginning with "$2",
// else the lower-case hexadecimal SHA-256 of the password compared in constant time.
bool checkPassword(std::string_view stored, std::string_view password);

class Sessions {
 public:
  // `known_logins` is the limiter's file of known addresses (none: memory only).
  explicit Sessions(const util::Clock& clock = util::WallClock(),
                    std::filesystem::path known_logins = {});

  // Brings the session value up to date with the settings and returns it: a new value
  // when LAN mode was on at the last call and is off now, or when the password hash seen
  // last was set and differs from the current one.
  std::string syncSession(const app::Config& cfg);

  // Whether the request's first vst_session cookie carries `value`.
  static bool validSession(const Request& req, std::string_view value);

  // The login limiter's slot for the peer address (web/login_limiter.h): none when
  // refused; the returned function gives the slot back.
  std::function<void()> acquireLogin(const std::string& peer) { return limiter_.Acquire(peer); }
  // The outcome of a password check from that address.
  void LoginFailed(const std::string& peer) { limiter_.Failed(peer); }
  void LoginSucceeded(const std::string& peer) { limiter_.Succeeded(peer); }

 private:
  std::mutex mu_;  // guards value_, last_lan_ and last_hash_
  std::string value_;
  bool last_lan_ = false;
  std::string last_hash_;

  LoginLimiter limiter_;
};

}  // namespace th::web
