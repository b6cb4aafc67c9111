// LoginLimiter: who may have a password checked now.
//
// Password checks cost processor time (bcrypt) and every wrong one teaches a guesser
// something. The work a flood can cause is bounded by the slots alone: at most 8 checks
// run at once and one per address, and a wrong password holds its slot through the
// answer's delay (700 ms), so however many addresses ask, at most about 8 / 0.7 s ≈ 11
// wrong passwords a second are checked. An address whose password was wrong also waits
// before its next try (1 s, doubling with each further failure up to 60 s; a success or
// 15 quiet minutes forget them), whatever its standing. Addresses count by their PeerKey
// (an IPv6 address by its /64 network, which one host may fill with addresses); every
// loopback address counts as one, this computer.
//
// Who gets those slots is decided by standing, and each standing leaves some free for
// the ones above it, so that a flood from any number of addresses cannot keep the owner
// out:
// - known: an address that once logged in with the right password (remembered in the
//   data folder across restarts, the 1024 most recent), and this computer: all 8 slots;
// - fresh: an address that is not known, has no recent failures and has asked fewer
//   than 3 times (refused asks count too): while fewer than 7 checks run;
// - clean: any other address without recent failures: while fewer than 6 run;
// - failing: an address with recent failures, and every clean one while the account is
//   under attack: while fewer than 4 checks run.
// So the 8th slot only ever holds a known address, and the 7th a known or fresh one. A
// flood's addresses spend their own 3 fresh asks within its first requests and are then
// clean or failing; from then on the owner's new phone, fresh, finds the 7th slot free.
// Only a guesser with more addresses than the limiter remembers (65536 recent askers)
// keeps making fresh ones, and then shares the 7th slot with the owner's new address; a
// known address still gets in.
// The account is under attack while the wrong passwords of addresses that are not known
// have used up its budget (20, one more every 30 s).
// The failures and the asks of at most 65536 addresses each are remembered; when more
// come, the one whose last is oldest is forgotten first. They live in memory only.
//
// Thread-safe; its lock is never held while a password is checked, nor while the file
// of known addresses is written.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/clock.h"

namespace th::web {

// At most this many logins are checked at once (and one per address).
inline constexpr int kMaxLoginsInFlight = 8;
// Fresh addresses may start a check while fewer than this many run, clean ones while
// fewer than kCleanLoginSlots, failing ones while fewer than kFailingLoginSlots.
inline constexpr int kFreshLoginSlots = 7;
inline constexpr int kCleanLoginSlots = 6;
inline constexpr int kFailingLoginSlots = 4;
// How many asks an address that is not known has as a fresh one.
inline constexpr int kFreshLoginAsks = 3;
// The wait after a wrong password: doubling from the first, capped.
inline constexpr std::chrono::seconds kLoginBackoffFirst{1};
inline constexpr std::chrono::seconds kLoginBackoffMax{60};
// Failures and asks older than this are forgotten.
inline constexpr std::chrono::minutes kLoginFailureMemory{15};
// At most this many addresses with failures, with asks, and known addresses are
// remembered.
inline constexpr size_t kLoginFailuresKept = 65536;
inline constexpr size_t kLoginAsksKept = 65536;
inline constexpr size_t kKnownLoginsKept = 1024;
// The largest file of known addresses that is read.
inline constexpr size_t kMaxKnownLoginsFile = 256 * 1024;
// The account's budget of wrong passwords from addresses that are not known.
inline constexpr double kLoginBudget = 20;
inline constexpr std::chrono::seconds kLoginBudgetRefill{30};

class LoginLimiter {
 public:
  // `known_file` keeps the known addresses across restarts: read now, written whole
  // after each successful login. Empty: they live in memory only. A file that cannot be
  // read or is damaged counts as none (and is replaced at the next success).
  explicit LoginLimiter(const util::Clock& clock, std::filesystem::path known_file = {});

  // Takes a slot for the peer address: none (refused) when that address already has a
  // login in flight, still waits after a wrong password, or finds no slot its standing
  // may take. The returned function gives the slot back.
  std::function<void()> Acquire(std::string_view peer);
  void Failed(std::string_view peer);
  void Succeeded(std::string_view peer);

 private:
  // Entries by address, least recently touched first, each knowing its place in the
  // order; at most `kept` of them.
  template <class Entry>
  struct Recent {
    std::unordered_map<std::string, Entry> map;
    std::list<std::string> order;
    // The key's entry, now the most recent; a new one forgets the least recent when
    // `kept` are there.
    Entry& Touch(const std::string& key, size_t kept);
    // Forgets the entries whose last use is before `oldest`.
    void ForgetBefore(util::SysTime oldest);
    void Erase(const std::string& key);
  };
  struct Failures {
    int count = 0;
    util::SysTime last;
    util::SysTime next_try;
    std::list<std::string>::iterator order;
  };
  struct Asks {
    int count = 0;
    util::SysTime last;
    std::list<std::string>::iterator order;
  };
  struct KnownAddress {
    util::SysTime last;  // unused: known addresses are forgotten only for newer ones
    std::list<std::string>::iterator order;
  };
  // Drops failures and asks older than the memory. REQUIRES: mu_ held.
  void ForgetOld(util::SysTime now);
  // Adds what the budget earned since the last call. REQUIRES: mu_ held.
  void Refill(util::SysTime now);
  bool Known(const std::string& key) const;
  void LoadKnown();
  void SaveKnown();

  const util::Clock& clock_;
  const std::filesystem::path known_file_;
  std::mutex save_mu_;  // orders the writes of known_file_; taken before mu_
  std::mutex mu_;       // guards everything below
  std::unordered_set<std::string> in_flight_keys_;
  int in_flight_ = 0;
  Recent<Failures> failures_;
  Recent<Asks> asks_;
  Recent<KnownAddress> known_;  // least recently succeeded first
  double budget_ = kLoginBudget;
  util::SysTime budget_at_{};
  bool budget_started_ = false;
};

}  // namespace th::web
