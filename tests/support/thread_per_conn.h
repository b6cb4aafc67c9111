// A task queue for the test servers: one thread per connection, so that a stalled
// answer never holds up other requests; every thread is joined at shutdown.
#pragma once

#include <httplib.h>

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace th::testsupport {

class ThreadPerConn : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace th::testsupport
