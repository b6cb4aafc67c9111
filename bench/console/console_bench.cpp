// Console throughput, the way a server's output reaches it: a generator thread writes
// vanilla-style lines into a pipe (standing in for a server's output), a pump thread
// splits them with LineReader and appends them to a Console, and 4 subscriber threads
// read their queues as a console stream would.
//
//   console_bench [lines] [lines_per_second]     (defaults 1000000 and 0 = as fast as possible)
//
// A pace spreads the lines over time in bursts of 1 ms, as a busy server would print them.
// Readers keep up only when they get a CPU: on a machine loaded well beyond its cores a
// reader that is not scheduled for longer than 256 lines take loses lines, by design. The
// load average is printed with the results for that reason.
// Reports lines per second through the pump, the lines each subscriber lost (subscribers
// that keep up must lose none) and the peak resident memory of the process.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/process_lines.h"
#include "procutil/console.h"

using namespace th;

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::atol(argv[1]) : 1000000;
  const long rate = argc > 2 ? std::atol(argv[2]) : 0;
  constexpr int kSubscribers = 4;

  int fds[2];
  if (pipe(fds) != 0) return 1;
  auto console = procutil::NewConsole();

  std::vector<procutil::Console::Subscription> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(console->Subscribe());
  std::vector<long> received(kSubscribers, 0), out_of_order(kSubscribers, 0);
  std::atomic<bool> pump_done{false};

  std::vector<std::jthread> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    readers.emplace_back([&, i] {
      procutil::LineQueue& q = *subs[i].queue;
      std::vector<std::string> batch;
      long expect = 0;
      for (;;) {
        batch.clear();
        if (auto first = q.PopFor(std::chrono::milliseconds(10))) {
          batch.push_back(std::move(*first));
          q.Drain(&batch);  // take whatever else is waiting, as a stream sends a chunk
        } else if (pump_done.load()) {
          break;
        }
        for (const std::string& line : batch) {
          // The line number sits after the last blank.
          long n = std::atol(line.c_str() + line.rfind(' ') + 1);
          if (n != expect) ++out_of_order[i];
          expect = n + 1;
          ++received[i];
        }
      }
    });
  }

  auto start = std::chrono::steady_clock::now();
  std::jthread generator([&] {
    std::string chunk;
    const long burst = rate > 0 ? std::max(1L, rate / 1000) : 0;
    auto next_burst = std::chrono::steady_clock::now();
    for (long n = 0; n < total; ++n) {
      if (burst > 0 && n % burst == 0) {
        std::this_thread::sleep_until(next_burst);
        next_burst += std::chrono::milliseconds(1);
      }
      chunk += "[12:34:56] [Server thread/INFO]: Preparing spawn area, a typical console line " +
               std::to_string(n) + "\n";
      if (chunk.size() >= 16384 || n + 1 == total || (burst > 0 && (n + 1) % burst == 0)) {
        const char* p = chunk.data();
        size_t left = chunk.size();
        while (left > 0) {
          ssize_t w = write(fds[1], p, left);
          if (w <= 0) return;
          p += w;
          left -= static_cast<size_t>(w);
        }
        chunk.clear();
      }
    }
    close(fds[1]);
  });

  long pumped = 0;
  {
    platform::LineReader reader(fds[0]);
    std::string line;
    while (reader.Next(&line)) {
      console->Append(std::move(line));
      ++pumped;
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  pump_done = true;
  readers.clear();  // joins
  for (auto& s : subs) s.cancel();

  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("lines appended:        %ld\n", pumped);
  std::printf("elapsed:               %.3f s\n", secs);
  std::printf("throughput:            %.0f lines/s\n", pumped / secs);
  long lost_total = 0;
  for (int i = 0; i < kSubscribers; ++i) {
    long lost = pumped - received[i];
    lost_total += lost;
    std::printf("subscriber %d:          received %ld, lost %ld, gaps %ld\n", i,
                received[i], lost, out_of_order[i]);
  }
  std::printf("lines lost (all subs): %ld\n", lost_total);
  std::printf("console lines kept:    %zu\n", console->Lines().size());
  std::printf("peak memory (RSS):     %.1f MiB\n", usage.ru_maxrss / 1024.0);
  double load[1] = {0};
  getloadavg(load, 1);
  std::printf("pace:                  %s\n",
              rate > 0 ? (std::to_string(rate) + " lines/s").c_str() : "as fast as possible");
  std::printf("machine load (1 min):  %.1f on %u CPUs\n", load[0],
              std::thread::hardware_concurrency());
  return lost_total == 0 ? 0 : 1;
}
