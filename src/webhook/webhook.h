// The webhook: posts every event of the bus as JSON to the URL the user set in the
// settings ("webhookUrl").
//
// A Sender handles one event at a time on the bus worker that calls it: it reads the
// URL at that moment (an empty URL means off), encodes the event as {type, time,
// data} and makes up to kTries POSTs, waiting kRetryWaits between them and allowing
// kTryTimeout for each whole exchange. A try succeeds on a 2xx status; the response
// body is never read. After the last failure the event is given up silently.
//
// Thread safety: a Sender may be called from several threads, but the bus calls each
// subscriber from one worker only, so events are posted in order. Waits and requests
// end early when the worker's stop token is requested.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "events/bus.h"
#include "events/event.h"

namespace th::dl {
class Client;
}

namespace th::webhook {

inline constexpr int kTries = 3;
// The wait before the second and before the third try.
inline constexpr std::array<std::chrono::milliseconds, kTries - 1> kRetryWaits = {
    std::chrono::seconds(3), std::chrono::seconds(6)};
inline constexpr std::chrono::milliseconds kTryTimeout = std::chrono::seconds(15);

// Gives the webhook URL as currently set ("" = off). Called once per event.
using URLSource = std::function<std::string()>;

// Waits `d` unless `stop` is requested first; returns false when stopped.
using SleepFunc = std::function<bool(std::chrono::milliseconds d, std::stop_token stop)>;

struct Options {
  std::shared_ptr<dl::Client> client;  // null = dl::SharedClient()
  std::array<std::chrono::milliseconds, kTries - 1> waits = kRetryWaits;
  std::chrono::milliseconds try_timeout = kTryTimeout;
  SleepFunc sleep;  // null = an interruptible sleep on the steady clock
};

class Sender {
 public:
  explicit Sender(URLSource url, Options options = {});

  // Posts `event` to the current URL. Returns true when a try succeeded, false when
  // the URL is empty, every try failed, or `stop` ended the work.
  bool Send(const events::Event& event, std::stop_token stop = {}) const;

 private:
  bool TryOnce(const std::string& url, const std::string& body, std::stop_token stop) const;

  URLSource url_;
  Options options_;
};

// Subscribes a Sender reading its URL from `url` to `bus`.
void Subscribe(events::Bus& bus, URLSource url, Options options = {});

// Subscribes the webhook sender to the process-wide bus, reading "webhookUrl" from the
// application settings for every event. Called once by start-up.
void Init();

}  // namespace th::webhook
