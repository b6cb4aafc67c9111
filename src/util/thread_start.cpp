#include "util/thread_start.h"

#include <atomic>
#include <climits>
#include <vector>

namespace th::util {

namespace {

// Starts still allowed while a test's ThreadStartFailure lives; INT_MAX otherwise.
std::atomic<int> g_allowed{INT_MAX};
std::atomic<int> g_refused{0};

}  // namespace

Error ThreadStartError() {
  return Error("系统不再给程序开新的线程（进程数或线程数已到上限），请关掉一些程序或服务器后再试");
}

bool thread_start_detail::Allowed() {
  int left = g_allowed.load(std::memory_order_relaxed);
  while (left != INT_MAX) {
    if (left <= 0) {
      g_refused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    if (g_allowed.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) return true;
  }
  return true;
}

Status StartDetached(std::function<void()> fn) {
  Result<std::thread> t = StartThread(std::move(fn));
  if (!t) return t.error();
  t->detach();
  return {};
}

void RunOnThreads(size_t threads, const std::function<void()>& work) {
  if (threads == 0) return;
  std::vector<std::jthread> helpers;
  helpers.reserve(threads - 1);
  for (size_t i = 1; i < threads; ++i) {
    Result<std::jthread> started = StartJThread(work);
    if (!started) break;
    helpers.push_back(std::move(*started));
  }
  work();
}

ThreadStartFailure::ThreadStartFailure(int allowed) {
  g_refused.store(0);
  g_allowed.store(allowed < 0 ? 0 : allowed);
}

ThreadStartFailure::~ThreadStartFailure() { g_allowed.store(INT_MAX); }

int ThreadStartFailure::refused() const { return g_refused.load(); }

}  // namespace th::util
