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
// the ones above it, so that a flood from any number of addresses cannot keep a known
// address out, nor a new one for longer than the flood's addresses take to guess once:
// - known: an address that once logged in with the right password (remembered in the
//   data folder across restarts, the 1024 most recent), and this computer: all 8 slots;
// - fresh: an address that is not known and has sent no wrong password recently,
//   however often it was refused: while fewer than 7 checks run;
// - failing: an address with recent failures: while fewer than 4 checks run.
// So the 8th slot only ever holds a known address, and the 5th to 7th a known or fresh
// one. A wrong-password flood's addresses are failing after their first guess each;
// from then on the owner's new phone, fresh, finds a slot above theirs free, and a
// refused ask that is retried a few seconds later gets in. Until each of a flood's
// addresses has guessed once, the new phone shares those slots with them (each such
// guess costs the guesser a slot for the answer's delay); a known address still gets in.
// The failures of at most 65536 addresses are remembered; when more come, the one whose
// last failure is oldest is forgotten first. They live in memory only.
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
// Fresh addresses may start a check while fewer than this many run, failing ones while
// fewer than kFailingLoginSlots.
inline constexpr int kFreshLoginSlots = 7;
inline constexpr int kFailingLoginSlots = 4;
// The wait after a wrong password: doubling from the first, capped.
inline constexpr std::chrono::seconds kLoginBackoffFirst{1};
inline constexpr std::chrono::seconds kLoginBackoffMax{60};
// Failures older than this are forgotten.
inline constexpr std::chrono::minutes kLoginFailureMemory{15};
// At most this many addresses with failures, and known addresses, are remembered.
inline constexpr size_t kLoginFailuresKept = 65536;
inline constexpr size_t kKnownLoginsKept = 1024;
// The largest file of known addresses that is read.
inline constexpr size_t kMaxKnownLoginsFile = 256 * 1024;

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
  struct KnownAddress {
    util::SysTime last;  // unused: known addresses are forgotten only for newer ones
    std::list<std::string>::iterator order;
  };
  // Drops failures older than the memory. REQUIRES: mu_ held.
  void ForgetOld(util::SysTime now);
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
  Recent<KnownAddress> known_;  // least recently succeeded first
};

}  // namespace th::web
