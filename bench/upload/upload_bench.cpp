// Receives multipart forms the size of a large modpack through parseUpload and prints how
// much anonymous memory the process gained at its peak: one 300 MB form alone, then eight
// forms at once on their own threads. The forms are made up while they are read, so the
// sender holds nothing. Goal: one form gains no more than the 64 MiB a form may hold, and
// eight together no more than the 64 MiB all uploads share.
//
//   build/bench/upload/upload_bench [size-MB] [forms]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/crypto.h"
#include "web/exchange.h"
#include "web/http.h"
#include "web/upload.h"

namespace {

using th::web::BodySource;

// The process's anonymous resident memory, in KiB.
long AnonKiB() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long value = 0;
  while (in >> key) {
    if (key == "RssAnon:") {
      in >> value;
      return value;
    }
    in.ignore(1 << 10, '\n');
  }
  return 0;
}

// The most anonymous memory seen, sampled by a thread of its own.
class Watch {
 public:
  Watch() : base_(AnonKiB()), peak_(base_), thread_([this] { Run(); }) {}
  ~Watch() {
    done_ = true;
    thread_.join();
  }
  long base() const { return base_; }
  long peak() const { return peak_.load(); }

 private:
  void Run() {
    while (!done_) {
      const long now = AnonKiB();
      long seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  const long base_;
  std::atomic<long> peak_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// A form with one file part of `size` bytes, made up as it is read.
class MadeUpForm : public BodySource {
 public:
  explicit MadeUpForm(uint64_t size)
      : head_(
            "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"pack.zip\"\r\n\r\n"),
        tail_("\r\n--b--\r\n"),
        total_(head_.size() + size + tail_.size()) {}
  th::Result<size_t> ReadSome(char* buf, size_t n) override {
    size_t k = 0;
    while (k < n && at_ < total_) {
      const uint64_t body_end = total_ - tail_.size();
      if (at_ < head_.size()) {
        buf[k++] = head_[at_++];
      } else if (at_ < body_end) {
        const size_t run = static_cast<size_t>(std::min<uint64_t>(n - k, body_end - at_));
        std::fill_n(buf + k, run, static_cast<char>('a' + at_ % 26));
        k += run;
        at_ += run;
      } else {
        buf[k++] = tail_[at_++ - body_end];
      }
    }
    return k;
  }
  bool Announced() const override { return true; }
  bool Done() const override { return at_ == total_; }

 private:
  const std::string head_, tail_;
  const uint64_t total_;
  uint64_t at_ = 0;
};

bool Receive(uint64_t size, const std::string& dir) {
  MadeUpForm body(size);
  th::web::Request req;
  req.method = "POST";
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=b");
  req.body = &body;
  th::web::Response res;
  th::web::Exchange ex(req, res, {});
  th::web::UploadOptions o;
  o.temp_dir = dir;
  auto form = th::web::parseUpload(ex, uint64_t{4} << 30, "too large", o);
  if (!form) std::fprintf(stderr, "parse failed: %s\n", form.error().message().c_str());
  return form && (*form)->File("file") != nullptr && (*form)->File("file")->size() == size;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 300;
  const int forms = argc > 2 ? std::atoi(argv[2]) : 8;
  const uint64_t size = mb * 1000 * 1000;
  const auto dir =
      std::filesystem::temp_directory_path() / ("th-upload-bench-" + th::util::RandomHex(6));
  std::filesystem::create_directories(dir);
  int failed = 0;
  {
    Watch w;
    failed += !Receive(size, dir.string());
    std::printf("one %llu MB form: anonymous memory %ld MiB before, peak +%ld MiB\n",
                static_cast<unsigned long long>(mb), w.base() / 1024, (w.peak() - w.base()) / 1024);
  }
  {
    Watch w;
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int i = 0; i < forms; ++i) {
      threads.emplace_back([&] { bad += !Receive(size, dir.string()); });
    }
    for (auto& t : threads) t.join();
    failed += bad.load();
    std::printf("%d %llu MB forms at once: anonymous memory %ld MiB before, peak +%ld MiB\n", forms,
                static_cast<unsigned long long>(mb), w.base() / 1024, (w.peak() - w.base()) / 1024);
  }
  std::printf("shared upload memory: peak %zu of %zu MiB\n",
              th::web::SharedUploadMemory().peak() >> 20,
              th::web::SharedUploadMemory().total() >> 20);
  std::filesystem::remove_all(dir);
  return failed == 0 ? 0 : 1;
}
