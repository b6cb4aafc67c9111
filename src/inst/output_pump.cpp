// The output pump of a run: reads the server's merged output line by line into the
// console, recognises stop and ready lines, feeds the player tracking and the line hook,
// and closes the run when the process has ended.
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "events/bus.h"
#include "events/event.h"
#include "inst/instance.h"
#include "inst/lifecycle.h"
#include "inst/manager.h"
#include "inst/players.h"
#include "inst/run_threads.h"
#include "platform/process.h"
#include "procutil/console.h"
#include "util/text.h"

namespace th::inst {

namespace {

// Splits a pipe into lines of at most `max` bytes. A longer line is cut at `max` bytes and
// the rest of it, up to its line feed, is read and dropped, so that one runaway line never
// stops the lines after it nor leaves the child blocked on a full pipe.
class ConsoleReader {
 public:
  ConsoleReader(int fd, size_t max) : fd_(fd), max_(max) {}

  // The next line without its LF (and without one CR before it); `*cut` tells whether
  // it was cut. False once the output has ended and every line was handed out.
  bool Next(std::string* line, bool* cut) {
    line->clear();
    *cut = false;
    bool any = false;
    for (;;) {
      if (pos_ == len_ && !Fill()) {
        if (!any) return false;
        Finish(line, cut);
        return true;
      }
      any = true;
      const char* base = chunk_.data() + pos_;
      size_t avail = len_ - pos_;
      const void* lf = std::memchr(base, '\n', avail);
      size_t take = lf ? static_cast<const char*>(lf) - base : avail;
      // One byte beyond the limit is kept so that a CR before the LF of a line of exactly
      // `max` bytes does not count as cutting it.
      if (!*cut) {
        size_t room = max_ + 1 - line->size();
        if (take > room) {
          line->append(base, room);
          *cut = true;
        } else {
          line->append(base, take);
        }
      }
      pos_ += take;
      if (lf) {
        ++pos_;
        Finish(line, cut);
        return true;
      }
    }
  }

 private:
  void Finish(std::string* line, bool* cut) {
    if (!*cut && line->ends_with('\r')) line->pop_back();
    if (line->size() > max_) {
      line->resize(max_);
      *cut = true;
    }
  }

  bool Fill() {
    ssize_t n;
    do {
      n = read(fd_, chunk_.data(), chunk_.size());
    } while (n < 0 && errno == EINTR);
    pos_ = 0;
    len_ = n > 0 ? static_cast<size_t>(n) : 0;
    return n > 0;
  }

  const int fd_;
  const size_t max_;
  std::array<char, 64 * 1024> chunk_{};
  size_t pos_ = 0;
  size_t len_ = 0;
};

// The bytes of a cut line without a code point broken by the cut, when the rest is
// UTF-8, so that automatic decoding does not take the line for GBK.
std::string_view WholeCharacters(std::string_view bytes) {
  for (size_t drop = 1; drop <= 3 && drop < bytes.size(); ++drop) {
    if (util::ValidUTF8(bytes)) break;
    if (util::ValidUTF8(bytes.substr(0, bytes.size() - drop))) {
      return bytes.substr(0, bytes.size() - drop);
    }
  }
  return bytes;
}

}  // namespace

void Manager::pump(std::shared_ptr<Instance> in, std::shared_ptr<inst::proc> rec, int64_t gen) {
  ConsoleReader reader(rec->cmd->output_fd(), kMaxConsoleLine);
  std::string raw;
  bool cut = false;
  while (reader.Next(&raw, &cut)) {
    std::string_view bytes = cut ? WholeCharacters(raw) : std::string_view(raw);
    std::string line = decodeConsole(bytes, in->consoleEnc());
    while (line.ends_with('\r')) line.pop_back();
    if (cut) line += kCutLineMarker;
    in->Console->Append(line);
    if (isStopLine(line) && !markUserStop(*in, rec)) {
      in->Console->Append("[Tarnhold] 服务器正在关闭（有人执行了 stop）");
    }
    trackPlayers(*in, line);
    noteLine(*in, line);
    if (serverReady(line)) {
      std::lock_guard lock(in->procMu);
      if (in->proc == rec && in->state == "starting") in->state = "running";
    }
  }
  endRun(in, rec, gen);
}

void Manager::endRun(const std::shared_ptr<Instance>& in, const std::shared_ptr<inst::proc>& rec,
                     int64_t gen) {
  platform::ExitStatus st = rec->cmd->Wait();
  bool user_stop = false;
  bool crash_restart = false;
  {
    std::lock_guard lock(in->procMu);
    user_stop = in->userStop;
    crash_restart = in->Policies.CrashRestart;
    if (in->proc == rec) {
      in->state = "stopped";
      in->proc.reset();
    }
  }
  clearOnline(*in);
  if (!st.ok()) {
    in->Console->Append(fmt::format("[Tarnhold] 服务器进程已退出（{}）", st.Text()));
  } else if (user_stop) {
    in->Console->Append("[Tarnhold] 服务器已正常关闭");
  } else {
    in->Console->Append("[Tarnhold] 服务器进程已退出（退出码 0，但没人让它停）");
  }
  bus().Publish(user_stop ? events::kInstanceStop : events::kInstanceCrash,
                Json{{"instance", in->Name}});
  if (user_stop || !crash_restart) return;
  CrashHandler handler;
  {
    std::lock_guard lock(autoMu_);
    handler = crashHandler_;
  }
  if (!handler) return;
  runs_->Spawn(
      [handler = std::move(handler), in, gen](std::stop_token stop) { handler(in, gen, stop); });
}

}  // namespace th::inst
