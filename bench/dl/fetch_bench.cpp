// Downloads a 256 MiB body from the local fake service into a file with Fetch and with
// the `curl` program (`curl -s -o`), alternating, and prints the best time of each, their
// ratio and the growth of this process's peak memory during the Fetch runs.
// Goal: Fetch within 10% of curl, memory flat (the body streams through 256 KiB chunks).
//
//   build-x/bench/dl/dl_bench [size-MiB] [runs]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/timed_run.h"
#include "dl/fetch.h"
#include "support/fake_http.h"
#include "util/crypto.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

long PeakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double RunCurl(const std::string& url, const std::string& out) {
  return th::bench::TimedRun({"curl", "-s", "-f", "--noproxy", "*", "-o", out, url});
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 256;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const int64_t size = mib << 20;
  th::testsupport::FakeHttp fake;
  fake.Script("/big.bin", {th::testsupport::Reply{.pattern_length = size}});
  const std::string url = fake.URL("/big.bin");
  const auto dir =
      std::filesystem::temp_directory_path() / ("th-dl-bench-" + th::util::RandomHex(6));
  std::filesystem::create_directories(dir);
  const std::string fetch_out = (dir / "fetch.bin").string();
  const std::string curl_out = (dir / "curl.bin").string();

  double best_fetch = 1e9, best_curl = 1e9;
  long peak_before = PeakKiB();
  long peak_growth = 0;
  for (int i = 0; i < runs; i++) {
    std::filesystem::remove(fetch_out);  // no existing-file short cut
    th::dl::Request req;
    req.URLs = {url};
    req.Dest = fetch_out;
    req.Client = std::make_shared<th::dl::Client>();  // no environment proxy in the way
    long before = PeakKiB();
    auto start = Clock::now();
    th::Status st = th::dl::Fetch({}, nullptr, req);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!st) {
      std::fprintf(stderr, "Fetch failed: %s\n", st.error().message().c_str());
      return 1;
    }
    peak_growth = std::max(peak_growth, PeakKiB() - before);
    best_fetch = std::min(best_fetch, secs);

    double curl_secs = RunCurl(url, curl_out);
    if (curl_secs < 0) {
      std::fprintf(stderr, "curl failed\n");
      return 1;
    }
    best_curl = std::min(best_curl, curl_secs);
    std::printf("run %d: Fetch %.3f s, curl %.3f s\n", i + 1, secs, curl_secs);
  }
  if (std::filesystem::file_size(fetch_out) != uint64_t(size) ||
      std::filesystem::file_size(curl_out) != uint64_t(size)) {
    std::fprintf(stderr, "size mismatch\n");
    return 1;
  }
  std::filesystem::remove_all(dir);
  std::printf("body %lld MiB, best of %d: Fetch %.3f s (%.0f MiB/s), curl %.3f s (%.0f MiB/s)\n",
              static_cast<long long>(mib), runs, best_fetch, double(mib) / best_fetch, best_curl,
              double(mib) / best_curl);
  std::printf("ratio Fetch/curl: %.3f (goal <= 1.10)\n", best_fetch / best_curl);
  std::printf("peak memory: %ld KiB before, grew by %ld KiB during Fetch runs\n", peak_before,
              peak_growth);
  return 0;
}
