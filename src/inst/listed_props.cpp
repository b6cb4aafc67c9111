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
  std::lock_guard lock(mu_);
  const uint64_t writes = util::FilesWritten();
  if (known_ && writes == writes_seen_ && now - looked_ < kLookEvery) return value_;
  Stamp stamp = StampOf(path);
  looked_ = now;
  writes_seen_ = writes;
  if (known_ && stamp == stamp_ && !racy_) return value_;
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
  value_ = std::move(fresh);
  stamp_ = stamp;
  known_ = true;
  // A file written again within the clock's step after this read could keep its stamp:
  // while the modification time is that recent, the next look reads the file again.
  timespec wall{};
  ::clock_gettime(CLOCK_REALTIME, &wall);
  racy_ = wall.tv_sec - stamp.mtime.tv_sec < kRacySeconds;
  return value_;
}

}  // namespace th::inst
