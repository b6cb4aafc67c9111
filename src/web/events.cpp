// The event streams of the assistant sessions and of the MCP pending list.

#include "ops/error.h"
#include "web/envelope.h"
#include "web/exchange.h"
#include "web/server.h"
#include "web/stream.h"

namespace th::web {

namespace {

// Ends the subscription on every way out of a stream body.
struct CancelOnExit {
  // The subscription's cancel function, run when the holder is destroyed, on every return path of
  // the stream body.
  std::function<void()> fn;
  ~CancelOnExit() {
    if (fn) fn();
  }
};

}  // namespace

void Server::handleAssistantEvents(Exchange& ex) {
  if (!options_.assistant) {
    return writeErr(ex.res, 404, Error("会话不存在，可能已经被删掉了"));
  }
  // The pair holds the session for the first record and the source of the event feed.
  auto sub = options_.assistant->Subscribe(callerOf(ex.req), ex.PathValue("id"));
  if (!sub) return writeErrCoded(ex.res, sub.error());
  // The session snapshot is encoded once here and sent as the stream's first record.
  auto first = std::make_shared<std::string>(
      util::Dump(OrderedJson{{"type", "session"}, {"session", sub->first}}));
  auto feed = std::make_shared<EventFeed>(std::move(sub->second));
  StreamTiming timing{options_.keep_alive, options_.stream_poll};
  // A HEAD request never runs the body: the releaser then ends the subscription.
  StartEventStream(
      ex, timing, stopping_, streams_,
      [first, feed](EventSink& sink) {
        CancelOnExit cancel{feed->cancel};
        if (!sink.Write(Record(*first))) return;
        std::string event;
        // When no event arrives within the step, the result is whether the feed has closed, and
        // `event` stays empty.
        auto next = [&](std::chrono::milliseconds step) {
          std::optional<std::string> e = feed->next(step);
          if (!e) return feed->closed();
          event = std::move(*e);
          return true;
        };
        while (sink.Wait(next)) {
          // An empty event on a closed feed ends the stream; a real event is sent and `event` is
          // cleared for the next wait.
          if (event.empty() && feed->closed()) return;  // the assistant ended the feed
          if (!sink.Write(Record(event))) return;
          event.clear();
        }
      },
      feed->cancel);
}

void Server::handleMCPEvents(Exchange& ex) {
  // Non-local callers get 403 before the check for whether MCP is configured.
  if (!callerOf(ex.req).Local) {
    return writeErr(ex.res, 403, Error("外部 AI（MCP）的请求只能在运行 Tarnhold 的那台电脑上处理"));
  }
  if (!options_.mcp) return writeErr(ex.res, 404, Error("404 page not found"));
  // The stream body holds its own reference to the pending list for as long as it runs.
  std::shared_ptr<MCPPending> mcp = options_.mcp;
  auto feed = std::make_shared<EventFeed>(mcp->Subscribe());
  StreamTiming timing{options_.keep_alive, options_.stream_poll};
  StartEventStream(
      ex, timing, stopping_, streams_,
      [mcp, feed](EventSink& sink) {
        CancelOnExit cancel{feed->cancel};
        auto send = [&] {
          OrderedJson items = mcp->Pending();
          // Anything other than an array becomes an empty array, so clients always receive a list.
          if (!items.is_array()) items = OrderedJson::array();
          return sink.Write(Record(util::Dump(OrderedJson{{"type", "pending"}, {"items", items}})));
        };
        if (!send()) return;
        // The content of a feed event is not used; each wake-up resends the whole pending list.
        auto next = [&](std::chrono::milliseconds step) { return feed->next(step).has_value(); };
        while (sink.Wait(next)) {
          if (!send()) return;
        }
      },
      feed->cancel);
}

}  // namespace th::web
