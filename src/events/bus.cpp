#include "events/bus.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "util/thread_start.h"

namespace th::events {

// One subscriber: its bounded queue and its worker. The queue's mutex is held only to
// move events in and out, never while the handler runs.
class Bus::Subscriber {
 public:
  Subscriber(StoppableHandler handler, std::size_t capacity)
      : handler_(std::move(handler)), capacity_(capacity) {}

  // Puts the event at the back of the queue, dropping the oldest event when full. The
  // worker starts with the first event: until then a subscriber costs no thread, and
  // start-up subscribes several services before the program serves.
  void Offer(const Event& event) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= capacity_) queue_.pop_front();
      queue_.push_back(event);
      if (!started_) {
        // Without a worker the event waits in the bounded queue; the next one tries again.
        Result<std::jthread> worker =
            util::StartJThread([this](std::stop_token stop) { Run(stop); });
        if (worker) {
          started_ = true;
          worker_ = std::move(*worker);
        }
      }
    }
    ready_.notify_one();
  }

  // Asks the worker to stop and waits for it (jthread's destructor would do the same;
  // doing it explicitly keeps the order of teardown obvious). No worker starts after.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    if (worker_.joinable()) {
      worker_.request_stop();
      worker_.join();
    }
  }

 private:
  void Run(std::stop_token stop) {
    while (true) {
      Event event;
      {
        std::unique_lock lock(mu_);
        if (!ready_.wait(lock, stop, [this] { return !queue_.empty(); })) return;
        event = std::move(queue_.front());
        queue_.pop_front();
      }
      handler_(event, stop);
      if (stop.stop_requested()) return;
    }
  }

  const StoppableHandler handler_;
  const std::size_t capacity_;
  std::mutex mu_;  // guards queue_
  std::condition_variable_any ready_;
  std::deque<Event> queue_;
  bool started_ = false;  // guarded by mu_; set by the first Offer or by Stop
  // Made under mu_ by the first Offer. Last member: stopped and joined before the
  // others go.
  std::jthread worker_;
};

Bus::Bus(const util::Clock& clock, std::size_t queue_size)
    : clock_(clock), queue_size_(queue_size == 0 ? 1 : queue_size) {}

Bus::~Bus() {
  std::vector<std::shared_ptr<Subscriber>> subscribers;
  {
    std::unique_lock lock(mu_);
    subscribers.swap(subscribers_);
  }
  for (auto& s : subscribers) s->Stop();
}

void Bus::Subscribe(Handler handler) {
  Subscribe(StoppableHandler(
      [h = std::move(handler)](const Event& event, std::stop_token) { h(event); }));
}

void Bus::Subscribe(StoppableHandler handler) {
  auto subscriber = std::make_shared<Subscriber>(std::move(handler), queue_size_);
  {
    std::unique_lock lock(mu_);
    subscribers_.push_back(subscriber);
  }
}

void Bus::Publish(std::string type, Json data) {
  Event event;
  event.time = clock_.Now();
  event.type = std::move(type);
  if (data.is_null()) data = Json::object();
  event.data = std::make_shared<const Json>(std::move(data));

  std::vector<std::shared_ptr<Subscriber>> subscribers;
  {
    std::shared_lock lock(mu_);
    subscribers = subscribers_;
  }
  for (auto& s : subscribers) s->Offer(event);
}

Bus& ProcessBus() {
  static Bus* bus = new Bus();
  return *bus;
}

void Subscribe(Handler handler) { ProcessBus().Subscribe(std::move(handler)); }
void Subscribe(StoppableHandler handler) { ProcessBus().Subscribe(std::move(handler)); }
void Publish(std::string type, Json data) {
  ProcessBus().Publish(std::move(type), std::move(data));
}

}  // namespace th::events
