#include "inst/listed_props.h"

#include <sys/stat.h>

#include "inst/port.h"
#include "inst/props.h"
#include "util/files.h"

namespace th::inst {

ListedPropsCache::Stamp ListedPropsCache::StampOf(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

ListedProps ListedPropsCache::Get(const std::filesystem::path& path, SteadyClock::time_point now) {
  uint64_t ignored = 0;
  return Get(path, &ignored, now);
}

ListedProps ListedPropsCache::Get(const std::filesystem::path& path, uint64_t* generation,
                                  SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  Look(path, now);
  *generation = generation_;
  return value_;
}

uint64_t ListedPropsCache::Generation(const std::filesystem::path& path,
                                      SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  Look(path, now);
  return generation_;
}

void ListedPropsCache::Look(const std::filesystem::path& path, SteadyClock::time_point now) {
  const uint64_t writes = util::FilesWritten();
  if (known_ && writes == writes_seen_ && now - looked_ < kLookEvery) return;
  Stamp stamp = StampOf(path);
  looked_ = now;
  writes_seen_ = writes;
  if (known_ && stamp == stamp_ && !racy_) return;
  // One read serves both views; a file that changes while it is read shows its new
  // stamp at the next look.
  ListedProps fresh;
  PropMap seen;
  if (auto data = util::ReadFile(path); data) {
    const Props props = ParseProps(*data);
    fresh.motd = props.Get("motd").value_or("");
    fresh.max_players = props.Get("max-players");
    seen = JavaProps(*data);
  }
  fresh.port = ServerPortOf(seen);
  // A read that found the same values keeps the generation, so that what was made from
  // them stays good.
  if (!known_ || fresh != value_) {
    value_ = std::move(fresh);
    ++generation_;
  }
  stamp_ = stamp;
  known_ = true;
  // A file written again within the clock's step after this read could keep its stamp:
  // while the modification time is that recent, the next look reads the file again.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  racy_ = wall.tv_sec - stamp.mtime.tv_sec < kRacySeconds;
}

}  // namespace th::inst
