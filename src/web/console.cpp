// The event streams of the consoles: every buffered line, then the live lines, as
// server-sent events with a keep-alive comment, until the client goes away.
#include "procutil/console.h"

#include "inst/manager.h"
#include "web/console_records.h"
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
  StartEventStream(ex, timing, stopping_, streams_, [console](EventSink& sink) {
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
