// The event streams of the consoles: every buffered line, then the live lines, as
// server-sent events with a keep-alive comment, until the client goes away.
#include "procutil/console.h"

#include <cstdint>
#include <cstring>

#include "inst/manager.h"
#include "ops/raw_json.h"
#include "util/text.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/server.h"
#include "web/stream.h"

namespace th::web {

void Server::handleConsole(Exchange& ex) {
  auto in = mgr_.Get(ex.PathValue("name"));
  if (!in) return writeErr(ex.res, 404, in.error());
  streamConsole(ex, (*in)->Console);
}

void Server::handleTunnelConsole(Exchange& ex) {
  std::shared_ptr<procutil::Console> console;
  std::string id = ex.PathValue("id");
  if (options_.tunnels) console = options_.tunnels->Console(id);
  // An id that names no tunnel is refused rather than given a console that would be
  // kept forever.
  if (!console) return writeErr(ex.res, 404, Error("隧道「" + id + "」不存在"));
  streamConsole(ex, std::move(console));
}

namespace {

// Whether the JSON string of `line` is the line between quotes: no quote, backslash or
// control character, and UTF-8 throughout. Most console lines are; they skip the encoder.
// Eight bytes are looked at together while they are plain ASCII.
bool PlainJSON(std::string_view line) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  size_t i = 0;
  for (; i + 8 <= line.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, line.data() + i, 8);
    // Any byte below 0x20 or from 0x80 on, or any quote or backslash, ends the fast path.
    if ((((w - kOnes * 0x20) | w) & kHigh) != 0 || has_zero(w ^ (kOnes * '"')) ||
        has_zero(w ^ (kOnes * '\\'))) {
      break;
    }
  }
  bool ascii = true;
  for (unsigned char c : line.substr(i)) {
    if (c < 0x20 || c == '"' || c == '\\') return false;
    ascii = ascii && c < 0x80;
  }
  return ascii || util::ValidUTF8(line);
}

void AppendRecord(std::string* out, std::string_view line) {
  if (PlainJSON(line)) {
    *out += "data: \"";
    *out += line;
    *out += "\"\n\n";
  } else {
    *out += Record(ops::QuoteJSON(line));
  }
}

// Gathers the records of console lines and writes them in pieces of about 64 KiB, so that
// neither a full backlog nor a large batch is ever held as one string.
class RecordWriter {
 public:
  explicit RecordWriter(EventSink& sink) : sink_(sink) {}

  bool Add(const procutil::Chunks& chunks) {
    for (const procutil::Chunk& chunk : chunks) {
      for (std::string_view line : chunk) {
        AppendRecord(&out_, line);
        if (out_.size() >= kPiece && !Flush()) return false;
      }
    }
    return true;
  }

  bool Flush() {
    bool ok = sink_.Write(out_);
    out_.clear();
    return ok;
  }

 private:
  static constexpr size_t kPiece = 64 * 1024;
  EventSink& sink_;
  std::string out_;
};

}  // namespace

void Server::streamConsole(Exchange& ex, std::shared_ptr<procutil::Console> console) {
  StreamTiming timing{options_.keep_alive, options_.stream_poll};
  StartEventStream(ex, timing, stopping_, [console](EventSink& sink) {
    procutil::Console::Subscription sub = console->Subscribe();
    struct Cancel {
      std::function<void()> fn;
      ~Cancel() { fn(); }
    } cancel{sub.cancel};
    RecordWriter writer(sink);
    if (!writer.Add(sub.backlog) || !writer.Flush()) return;
    sub.backlog.clear();
    // Every line queued by the time the stream wakes goes out as one batch; the queue
    // itself puts the record of lines this viewer missed where they were missed.
    procutil::Chunks batch;
    auto next = [&](std::chrono::milliseconds step) { return sub.queue->TakeFor(step, &batch); };
    while (sink.Wait(next)) {
      bool ok = writer.Add(batch) && writer.Flush();
      batch.clear();
      if (!ok) return;
    }
  });
}

}  // namespace th::web
