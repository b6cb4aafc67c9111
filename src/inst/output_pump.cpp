// The output pump of a run: reads the server's merged output in large reads, splits it
// into lines, appends each read's lines to the console as one block, recognises stop and
// ready lines, feeds the player tracking and the line hook, and closes the run when the
// process has ended.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "events/bus.h"
#include "events/event.h"
#include "inst/instance.h"
#include "inst/lifecycle.h"
#include "inst/manager.h"
#include "inst/players.h"
#include "inst/run_threads.h"
#include "mclog/mclog.h"
#include "platform/free_memory.h"
#include "platform/process.h"
#include "procutil/console.h"
#include "util/read_scan.h"
#include "util/text.h"

namespace th::inst {

namespace {

// Splits a pipe into lines of at most `max` bytes. A longer line is cut at `max` bytes
// and the rest of it, up to its line feed, is read and dropped, so that one runaway line
// never stops the lines after it nor leaves the child blocked on a full pipe.
class ConsoleReader {
 public:
  // The pipe is read without blocking, so that the reader knows when it is about to wait.
  ConsoleReader(int fd, size_t max) : fd_(fd), max_(max), chunk_(kReadSize) {
    const int flags = fcntl(fd_, F_GETFL);
    if (flags >= 0) fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  }

  // Waits for output, shows each read to `start(read, carried)` (with the size of a line
  // begun in earlier reads), and hands every line one read completes to `take(bytes, cut)`
  // (without its LF and without one CR before it; the bytes are valid only during the
  // call, and lie within the read shown unless the line began before it or was cut).
  // Calls `idle()` each time before it waits for output. False once the output has ended
  // and every line was handed out.
  template <typename Start, typename Take, typename Idle>
  bool NextRead(Start&& start, Take&& take, Idle&& idle) {
    for (;;) {
      const ssize_t n = ReadOrWait(idle);
      if (n <= 0) {
        if (!open_) return false;
        start(std::string_view(), line_.size());
        Finish(take);  // a last line without LF
        return true;
      }
      last_full_ = static_cast<size_t>(n) == chunk_.size();
      start(std::string_view(chunk_.data(), static_cast<size_t>(n)), line_.size());
      bool any = false;
      const char* p = chunk_.data();
      const char* end = p + n;
      while (p < end) {
        const char* lf = static_cast<const char*>(std::memchr(p, '\n', end - p));
        const size_t len = (lf ? lf : end) - p;
        if (lf && !open_ && len <= max_) {
          // The common case: a whole line within one read, taken where it lies.
          take(std::string_view(p, len > 0 && p[len - 1] == '\r' ? len - 1 : len), false);
          any = true;
          p = lf + 1;
          continue;
        }
        // One byte beyond the limit is kept so that a CR before the LF of a line of
        // exactly `max` bytes does not count as cutting it.
        if (!cut_) {
          const size_t room = max_ + 1 - line_.size();
          line_.append(p, std::min(len, room));
          cut_ = len > room;
        }
        open_ = true;
        if (!lf) break;
        Finish(take);
        any = true;
        p = lf + 1;
      }
      if (any) return true;
    }
  }

  // Whether more output is likely waiting: the last read filled the whole buffer (a
  // short one emptied the pipe). Costs no system call; when it guessed wrong, the reader
  // calls idle() before it waits.
  bool MoreWaiting() const { return last_full_; }

 private:
  // One read; when the pipe is empty, calls `idle()` and waits for output first. What
  // read(2) answers: bytes, 0 at the end, -1 on an error.
  template <typename Idle>
  ssize_t ReadOrWait(Idle& idle) {
    for (;;) {
      const ssize_t n = read(fd_, chunk_.data(), chunk_.size());
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return n;
      idle();
      pollfd wait{.fd = fd_, .events = POLLIN, .revents = 0};
      while (poll(&wait, 1, -1) < 0 && errno == EINTR) {
      }
    }
  }

  // Reads small enough that the read and the batch it fills stay in the processor's
  // cache: larger ones cost more per line however fast the output comes.
  static constexpr size_t kReadSize = 64 * 1024;

  template <typename Take>
  void Finish(Take& take) {
    if (!cut_ && line_.ends_with('\r')) line_.pop_back();
    if (line_.size() > max_) {
      line_.resize(max_);
      cut_ = true;
    }
    take(std::string_view(line_), cut_);
    line_.clear();
    cut_ = false;
    open_ = false;
  }

  const int fd_;
  const size_t max_;
  std::vector<char> chunk_;
  std::string line_;        // the line being read across reads
  bool cut_ = false;        // line_ was cut at the limit
  bool open_ = false;       // line_ has begun
  bool last_full_ = false;  // the last read filled chunk_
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

// Adds the console text of one line as read to `block`; most lines go in as they are,
// plain ASCII ones (`plain`) always.
void AddConsoleText(std::string_view bytes, bool cut, bool plain, std::string_view encoding,
                    procutil::LineBlock* block) {
  if (cut) bytes = WholeCharacters(bytes);
  std::string decoded;
  std::string_view text = bytes;
  if (!plain && consoleNeedsDecoding(bytes, encoding)) {
    decoded = decodeConsole(std::string(bytes), encoding);
    text = decoded;
  }
  while (text.ends_with('\r')) text.remove_suffix(1);
  if (!cut) return block->Add(text);
  block->Add(std::string(text) + std::string(kCutLineMarker));
}

// The output after which a pause hands free memory back.
constexpr size_t kBurstBytes = 8 << 20;

}  // namespace

void Manager::pump(std::shared_ptr<Instance> in, std::shared_ptr<inst::proc> rec, int64_t gen) {
  ConsoleReader reader(rec->cmd->output_fd(), kMaxConsoleLine);
  // Whatever one read brought goes to the console as one block: one lock, one wake-up of
  // each waiting reader. The notice of a stop line follows that line.
  procutil::LineBlock block;
  procutil::Chunks appended;
  std::optional<std::string> encoding;  // read once per read, when a line needs it
  // Each read is looked at once as a whole: when it is plain ASCII, as most are, its lines
  // skip the checks of encoding, escapes and colour codes.
  util::ReadScan scan;
  std::vector<std::string> player_lines;  // lines that may be a join or a leave, in order
  // Output read since the last request to hand free memory back (free_memory.h).
  size_t burst_bytes = 0;
  auto start = [&](std::string_view read, size_t carried) {
    burst_bytes += read.size();
    scan.Scan(read);
    // Room for a whole read at once: a block grown line by line would be copied again and again.
    const size_t bytes = read.size() + carried;
    if (block.empty() && block.capacity() < bytes) block = procutil::NewBlock(bytes);
  };
  auto take = [&](std::string_view bytes, bool cut) {
    const bool plain = !cut && scan.Plain(bytes);
    if (!plain && !encoding) encoding = in->consoleEnc();
    AddConsoleText(bytes, cut, plain, plain ? std::string_view() : *encoding, &block);
    const std::string_view line = block[block.size() - 1];
    if (plain ? mclog::MayBePlayerEventPlain(line) : mclog::MayBePlayerEvent(line)) {
      player_lines.emplace_back(line);
    }
    if (isStopLine(line) && !markUserStop(*in, rec)) {
      appended.push_back(in->Console->AppendBlock(std::exchange(block, {})));
      in->Console->Append("[Tarnhold] 服务器正在关闭（有人执行了 stop）");
    }
  };
  // While more output waits, console readers are woken for a few batches at once, not for
  // each: the next batch is sure to come, or idle() wakes them before the pump waits.
  bool wake_owed = false;
  auto idle = [&] {
    if (std::exchange(wake_owed, false)) in->Console->WakeReaders();
    // A flood leaves megabytes free in the arenas of the threads that carried it; they go
    // back once the output has paused for a moment.
    if (burst_bytes >= kBurstBytes) {
      burst_bytes = 0;
      platform::ReturnFreeMemorySoon();
    }
  };
  while (reader.NextRead(start, take, idle)) {
    if (!block.empty()) {
      const bool more = reader.MoreWaiting();
      appended.push_back(in->Console->AppendBlock(std::exchange(block, {}), more));
      wake_owed = more;
    }
    encoding.reset();
    for (const std::string& line : player_lines) trackPlayers(*in, line);
    player_lines.clear();
    // Within a run the state never returns to "starting", so a batch read after it left
    // that state need not be searched for the ready line.
    bool ready = false;
    if (in->Status() == "starting") {
      for (const procutil::Chunk& chunk : appended) {
        for (std::string_view line : chunk) ready = ready || serverReady(line);
      }
    }
    noteLines(*in, appended);
    appended.clear();
    if (ready) {
      std::lock_guard lock(in->procMu);
      if (in->proc == rec && in->state == "starting") {
        in->state = "running";
        in->ListChanged();
      }
    }
  }
  idle();  // the output has ended: a pause like any other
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
      in->ListChanged();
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
  Status started = runs_->Spawn(
      [handler = std::move(handler), in, gen](std::stop_token stop) { handler(in, gen, stop); });
  if (!started) in->Console->Append("[Tarnhold] 没能自动重启：" + started.error().message());
}

}  // namespace th::inst
