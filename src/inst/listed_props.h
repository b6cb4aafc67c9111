// What the server list shows of a server's "server.properties": the message of the day,
// the player limit as written (both the editor's view) and the game port (what the game
// itself will see). The list is asked for often, by every open page; the file changes
// rarely. So the values stay in memory and the file is read again only when its stamp
// (identity, size, modification time) changed. The stamp is looked at no more than once
// a second, and at once after this program wrote any file, so that its own changes show
// in the next list.
//
// Threads: Get may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace th::inst {

struct ListedProps {
  std::string motd;                        // "" when the file or the key is missing
  std::optional<std::string> max_players;  // as written, when the key is there
  int port = 0;                            // the game port (25565 when not set)
  bool operator==(const ListedProps&) const = default;
};

class ListedPropsCache {
 public:
  using SteadyClock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLookEvery{1};

  // The values of the file at `path`, read again when it changed. A missing or
  // unreadable file gives the defaults.
  ListedProps Get(const std::filesystem::path& path,
                  SteadyClock::time_point now = SteadyClock::now());
  // Get, with the generation of the values given.
  ListedProps Get(const std::filesystem::path& path, uint64_t* generation,
                  SteadyClock::time_point now = SteadyClock::now());
  // The generation of the values Get would give now, without copying them: it changes
  // whenever a read of the file gives other values (never 0).
  uint64_t Generation(const std::filesystem::path& path,
                      SteadyClock::time_point now = SteadyClock::now());

 private:
  struct Stamp {
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  static Stamp StampOf(const std::filesystem::path& path);
  // REQUIRES: mu_ held. Reads the file again when its stamp says it may have changed.
  void Look(const std::filesystem::path& path, SteadyClock::time_point now);
  static constexpr time_t kRacySeconds = 2;

  std::mutex mu_;  // guards the fields below; held while the file is read
  bool known_ = false;
  Stamp stamp_;
  SteadyClock::time_point looked_{};
  uint64_t writes_seen_ = 0;
  bool racy_ = false;  // the file was read so soon after it changed that the stamp may lie
  ListedProps value_;
  uint64_t generation_ = 0;
};

}  // namespace th::inst
