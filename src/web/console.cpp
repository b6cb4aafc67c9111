// The event streams of the consoles: every buffered line, then the live lines, as
// server-sent events with a keep-alive comment, until the client goes away.
#include "procutil/console.h"


#include "inst/manager.h"
#include "ops/raw_json.h"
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

void Server::streamConsole(Exchange& ex, std::shared_ptr<procutil::Console> console) {
  StreamTiming timing{options_.keep_alive, options_.stream_poll};
  StartEventStream(ex, timing, stopping_, [console](EventSink& sink) {
    procutil::Console::Subscription sub = console->Subscribe();
    struct Cancel {
      std::function<void()> fn;
      ~Cancel() { fn(); }
    } cancel{sub.cancel};
    std::string batch;
    for (const std::string& line : sub.lines) batch += Record(ops::QuoteJSON(line));
    if (!sink.Write(batch)) return;
    // A burst of lines already queued goes out in one write.
    std::vector<std::string> lines;
    auto next = [&](std::chrono::milliseconds step) {
      std::optional<std::string> line = sub.queue->PopFor(step);
      if (!line) return false;
      lines.push_back(std::move(*line));
      return true;
    };
    while (sink.Wait(next)) {
      sub.queue->Drain(&lines);
      batch.clear();
      for (const std::string& line : lines) batch += Record(ops::QuoteJSON(line));
      lines.clear();
      if (!sink.Write(batch)) return;
    }
  });
}

}  // namespace th::web
