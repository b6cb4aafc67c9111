// The publish-and-subscribe channel through which server instances and tunnels
// announce what happened to them.
//
// Every subscriber owns a queue of kQueueSize events and one worker thread (started by
// the first event it receives) that hands the queued events to its handler one at a
// time, in the order the publishes reached the queue. Publish never waits for a
// subscriber: when a queue is full its oldest event is dropped to make room. A slow subscriber
// therefore loses its oldest events but never delays publishers or other subscribers. Subscribers
// cannot be removed.
//
// Thread safety: Subscribe and Publish may be called from any thread, including from
// inside a handler. No handler is called with a lock of the bus held. Destroying a
// Bus asks every worker to stop, wakes it and joins it; events still queued then are
// lost. A handler that waits should use the stop token it is given so that it ends
// promptly when the bus goes away.
//
// The process has one bus (Subscribe/Publish below); tests make their own Bus.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "events/event.h"
#include "util/clock.h"
#include "util/json.h"

namespace th::events {

inline constexpr std::size_t kQueueSize = 256;

using Handler = std::function<void(const Event&)>;
// A handler that is told when its worker is asked to stop (for handlers that wait).
using StoppableHandler = std::function<void(const Event&, std::stop_token)>;

class Bus {
 public:
  // `clock` stamps the events and must outlive the bus. `queue_size` is the number of
  // events a subscriber may fall behind before it loses the oldest (tests shrink it).
  explicit Bus(const util::Clock& clock = util::WallClock(), std::size_t queue_size = kQueueSize);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Adds a subscriber and starts its worker. Events published before this call are
  // not delivered to it.
  void Subscribe(Handler handler);
  void Subscribe(StoppableHandler handler);

  // Stamps the current time and offers the event to every subscriber, in the order of
  // subscription. `data` should be an object; null becomes an empty object. Never
  // blocks on a subscriber and reports nothing.
  void Publish(std::string type, Json data);

 private:
  class Subscriber;

  const util::Clock& clock_;
  const std::size_t queue_size_;
  std::shared_mutex mu_;  // guards subscribers_
  std::vector<std::shared_ptr<Subscriber>> subscribers_;
};

// The process-wide bus. It lives until the process ends (it is never destroyed, so
// its workers never outlive the objects their handlers use during static teardown).
Bus& ProcessBus();

// Subscribe and Publish on the process-wide bus.
void Subscribe(Handler handler);
void Subscribe(StoppableHandler handler);
void Publish(std::string type, Json data);

}  // namespace th::events
