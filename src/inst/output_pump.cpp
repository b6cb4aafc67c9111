// The output pump of a run: reads the server's merged output in large reads, splits it
// into lines, appends each read's lines to the console as one batch, recognises stop and
// ready lines, feeds the player tracking and the line hook, and closes the run when the
// process has ended.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "events/bus.h"
#include "events/event.h"
#include "inst/instance.h"
#include "inst/lifecycle.h"
#include "inst/manager.h"
#include "inst/players.h"
#include "inst/run_threads.h"
#include "mclog/mclog.h"
#include "platform/process.h"
#include "procutil/console.h"
#include "util/text.h"

namespace th::inst {

namespace {

// One line as read, before decoding.
struct RawLine {
  std::string bytes;
  bool cut = false;  // longer than the limit: cut, and the rest up to its LF dropped
};

// Splits a pipe into lines of at most `max` bytes, every line a read brought at once. A
// longer line is cut at `max` bytes and the rest of it, up to its line feed, is read and
// dropped, so that one runaway line never stops the lines after it nor leaves the child
// blocked on a full pipe.
class ConsoleReader {
 public:
  ConsoleReader(int fd, size_t max) : fd_(fd), max_(max), chunk_(kReadSize) {}

  // Waits for output and hands out every line it completes (without its LF, and without
  // one CR before it). False once the output has ended and every line was handed out.
  bool NextBatch(std::vector<RawLine>* out) {
    out->clear();
    while (out->empty()) {
      ssize_t n;
      do {
        n = read(fd_, chunk_.data(), chunk_.size());
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (!open_) return false;
        Finish(out);  // a last line without LF
        return true;
      }
      const char* p = chunk_.data();
      const char* end = p + n;
      while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        size_t take = (lf ? lf : end) - p;
        if (lf && !open_ && take <= max_) {
          // The common case, a whole line within one read, is made in one allocation.
          const bool cr = take > 0 && p[take - 1] == '\r';
          out->push_back(RawLine{std::string(p, cr ? take - 1 : take)});
          p = lf + 1;
          continue;
        }
        // One byte beyond the limit is kept so that a CR before the LF of a line of
        // exactly `max` bytes does not count as cutting it.
        if (!line_.cut) {
          size_t room = max_ + 1 - line_.bytes.size();
          if (take > room) {
            line_.bytes.append(p, room);
            line_.cut = true;
          } else {
            line_.bytes.append(p, take);
          }
        }
        open_ = true;
        if (!lf) break;
        Finish(out);
        p = lf + 1;
      }
    }
    return true;
  }

 private:
  static constexpr size_t kReadSize = 1024 * 1024;

  void Finish(std::vector<RawLine>* out) {
    if (!line_.cut && line_.bytes.ends_with('\r')) line_.bytes.pop_back();
    if (line_.bytes.size() > max_) {
      line_.bytes.resize(max_);
      line_.cut = true;
    }
    out->push_back(std::move(line_));
    line_ = RawLine{};
    open_ = false;
  }

  const int fd_;
  const size_t max_;
  std::vector<char> chunk_;
  RawLine line_;       // the line being read
  bool open_ = false;  // line_ has begun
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

// The console text of one line as read.
std::string ConsoleText(RawLine& raw, std::string_view encoding) {
  if (raw.cut) raw.bytes.resize(WholeCharacters(raw.bytes).size());
  std::string line = decodeConsole(std::move(raw.bytes), encoding);
  while (line.ends_with('\r')) line.pop_back();
  if (raw.cut) line += kCutLineMarker;
  return line;
}

}  // namespace

void Manager::pump(std::shared_ptr<Instance> in, std::shared_ptr<inst::proc> rec, int64_t gen) {
  ConsoleReader reader(rec->cmd->output_fd(), kMaxConsoleLine);
  std::vector<RawLine> batch;
  while (reader.NextBatch(&batch)) {
    // Whatever one read brought goes to the console as one batch: one lock, one wake-up
    // of each waiting reader. The notice of a stop line follows that line.
    const std::string encoding = in->consoleEnc();
    procutil::Chunks appended;
    std::vector<std::string> lines;
    lines.reserve(batch.size());
    for (RawLine& raw : batch) {
      lines.push_back(ConsoleText(raw, encoding));
      if (isStopLine(lines.back()) && !markUserStop(*in, rec)) {
        appended.push_back(in->Console->AppendBatch(std::move(lines)));
        lines.clear();
        in->Console->Append("[Tarnhold] 服务器正在关闭（有人执行了 stop）");
      }
    }
    if (!lines.empty()) appended.push_back(in->Console->AppendBatch(std::move(lines)));
    // Within a run the state never returns to "starting", so a batch read after it left
    // that state need not be searched for the ready line.
    bool look_for_ready = in->Status() == "starting";
    bool ready = false;
    for (const procutil::Chunk& chunk : appended) {
      for (const std::string& line : chunk) {
        if (mclog::MayBePlayerEvent(line)) trackPlayers(*in, line);
        ready = ready || (look_for_ready && serverReady(line));
      }
    }
    noteLines(*in, appended);
    if (ready) {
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
