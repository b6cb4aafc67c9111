// ClientWatch: tells running operations that their client went away.
//
// A handler gets no signal when the client closes its connection. An
// operation run for a request is handed a stop token; while it runs, its connection's
// descriptor is registered here and one watcher thread looks at every registered
// connection each period, requesting the stop when the peer has hung up. Registration
// ends when the returned handle is destroyed, which must happen before the request's
// handler returns (the Front closes the descriptor afterwards).
//
// Owned by the Server; Watch may be called from any request thread. The watcher thread
// starts with the first registration, polls only while something is registered and is
// joined by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

namespace th::web {

class ClientWatch {
 public:
  explicit ClientWatch(std::chrono::milliseconds period);
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Removes its registration when destroyed.
  class Handle {
   public:
    Handle(ClientWatch* owner, uint64_t id) : owner_(owner), id_(id) {}
    ~Handle();
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

   private:
    ClientWatch* owner_;
    uint64_t id_;
  };

  // Requests `stop` when the peer of `fd` hangs up. A negative fd registers nothing.
  std::unique_ptr<Handle> Watch(int fd, std::stop_source stop);

 private:
  struct Entry {
    int fd;
    std::stop_source stop;
  };
  void Run(std::stop_token done);

  const std::chrono::milliseconds period_;
  std::mutex mu_;  // guards entries_, next_id_, waiting_for_first_ and the start of thread_
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> entries_;
  uint64_t next_id_ = 0;
  bool waiting_for_first_ = false;  // the watcher sleeps until something is registered
  std::jthread thread_;             // last: joined before the fields above go
};

}  // namespace th::web
