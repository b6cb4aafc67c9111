// LoginLimiter: who may have a password checked now.
//
// Password checks cost processor time (bcrypt) and every wrong one teaches a guesser
// something, so the limiter holds at most 8 checks at once and one per address, and an
// address whose password was wrong waits before its next try (1 s, doubling with each
// further failure up to 60 s; a success or 15 quiet minutes forget them). Addresses
// count by their PeerKey (an IPv6 address by its /64 network, which one host may fill
// with addresses).
//
// Guessers with many addresses must not lock the user out, so the slots are shared by
// standing, and each standing leaves some free for the ones above it:
// - known: an address that logged in with the right password during this run, and this
//   computer itself: all 8 slots;
// - clean: an address without recent failures: while fewer than 6 checks run;
// - failing: an address with recent failures, and every address that is not known
//   while the account is under attack: while fewer than 4 checks run.
// The account is under attack while the wrong passwords of addresses that are not known
// have used up its budget (20, one more every 30 s): from then on new addresses take the
// failing slots, so no number of fresh addresses can fill the slots of the known ones.
// The failures of at most 65536 addresses are remembered; when more fail, the one whose
// last failure is oldest is forgotten first.
//
// Thread-safe; its lock is never held while a password is checked.
#pragma once

#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "util/clock.h"

namespace th::web {

// At most this many logins are checked at once (and one per address).
inline constexpr int kMaxLoginsInFlight = 8;
// Clean addresses may start a check while fewer than this many run; failing ones while
// fewer than kFailingLoginSlots run.
inline constexpr int kCleanLoginSlots = 6;
inline constexpr int kFailingLoginSlots = 4;
// The wait after a wrong password: doubling from the first, capped.
inline constexpr std::chrono::seconds kLoginBackoffFirst{1};
inline constexpr std::chrono::seconds kLoginBackoffMax{60};
// Failures older than this are forgotten.
inline constexpr std::chrono::minutes kLoginFailureMemory{15};
// At most this many addresses with failures, and known addresses, are remembered.
inline constexpr size_t kLoginFailuresKept = 65536;
inline constexpr size_t kKnownLoginsKept = 1024;
// The account's budget of wrong passwords from addresses that are not known.
inline constexpr double kLoginBudget = 20;
inline constexpr std::chrono::seconds kLoginBudgetRefill{30};

class LoginLimiter {
 public:
  explicit LoginLimiter(const util::Clock& clock) : clock_(clock) {}

  // Takes a slot for the peer address: none (refused) when that address already has a
  // login in flight, still waits after a wrong password, or finds no slot its standing
  // may take. The returned function gives the slot back.
  std::function<void()> Acquire(std::string_view peer);
  void Failed(std::string_view peer);
  void Succeeded(std::string_view peer);

 private:
  struct Failures {
    int count = 0;
    util::SysTime last;
    util::SysTime next_try;
    std::list<std::string>::iterator order;  // place in failing_order_
  };
  // Drops failures older than the memory, oldest first. REQUIRES: mu_ held.
  void ForgetOld(util::SysTime now);
  // Adds what the budget earned since the last call. REQUIRES: mu_ held.
  void Refill(util::SysTime now);
  bool Known(const std::string& key) const;

  const util::Clock& clock_;
  std::mutex mu_;  // guards everything below
  std::unordered_set<std::string> in_flight_keys_;
  int in_flight_ = 0;
  std::unordered_map<std::string, Failures> failures_;
  std::list<std::string> failing_order_;  // least recently failed first
  std::unordered_map<std::string, std::list<std::string>::iterator> known_;
  std::list<std::string> known_order_;  // least recently succeeded first
  double budget_ = kLoginBudget;
  util::SysTime budget_at_{};
  bool budget_started_ = false;
};

}  // namespace th::web
