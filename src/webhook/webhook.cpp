/*
 * Posts bus events to a webhook URL with retries: Send reads the URL and encodes the event once,
 * then calls TryOnce up to kTries times, sleeping between tries. Subscribe shares one Sender with
 * a stoppable bus handler, which passes the worker's stop token through.
 */
#include "webhook/webhook.h"

#include <mutex>
#include <utility>

#include "dl/client.h"
#include "util/deadline.h"
#include "util/json.h"

namespace th::webhook {
namespace {

bool SleepFor(std::chrono::milliseconds d, std::stop_token stop) {
  return util::SleepFor(std::move(stop), d);
}

}  // namespace

Sender::Sender(URLSource url, Options options)
    : url_(std::move(url)), options_(std::move(options)) {
  // Without an injected sleep, waits use util::SleepFor, which can be interrupted by the stop
  // token.
  if (!options_.sleep) options_.sleep = SleepFor;
}

bool Sender::Send(const events::Event& event, std::stop_token stop) const {
  std::string url = url_ ? url_() : std::string();
  if (url.empty()) return false;
  // Invalid UTF-8 is written as U+FFFD, so encoding cannot fail.
  std::string body = util::Dump(events::ToJson(event));
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // The first try has no wait; the second waits waits[0] (3 s by default), the third waits[1] (6
    // s). A false sleep means stop was requested, so the event is dropped.
    if (attempt > 0 && !options_.sleep(options_.waits[attempt - 1], stop)) return false;
    if (stop.stop_requested()) return false;
    if (TryOnce(url, body, stop)) return true;
  }
  return false;
}

bool Sender::TryOnce(const std::string& url, const std::string& body, std::stop_token stop) const {
  dl::HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"},
                     {"User-Agent", std::string(dl::UserAgent())}};
  request.body = body;
  request.timeout = options_.try_timeout;
  request.stop = stop;
  // The body is never read: the call ends once the status and headers are in.
  dl::BodySink sink{.on_head = [](const dl::HttpResponse&) { return false; }};
  auto client = options_.client ? options_.client : dl::SharedClient();
  auto response = client->Stream(request, sink);
  // Only a 2xx status counts; transport errors and other statuses fall through to the next try.
  return response.ok() && response->status >= 200 && response->status <= 299;
}

void Subscribe(events::Bus& bus, URLSource url, Options options) {
  auto sender = std::make_shared<const Sender>(std::move(url), std::move(options));
  bus.Subscribe(events::StoppableHandler(
      [sender](const events::Event& event, std::stop_token stop) { sender->Send(event, stop); }));
}

}  // namespace th::webhook
