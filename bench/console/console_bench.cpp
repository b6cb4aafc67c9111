// Console throughput as a user meets it: the program runs a "server" whose Java is the
// flood child (console_flood.cpp), and console viewers read the live console over HTTP on
// loopback while the child prints 1,000,000 lines, in one run with the same child into
// `cat`.
//
//   console_bench [lines] [rounds] [mode]   (defaults 1000000, 3 and both modes)
//
// For each mode (a 64 KiB stdio buffer, one write per line) and each setting (into `cat`;
// the program with no viewer, one viewer, four viewers) it reports the medians over the
// rounds of: the child's time until its last line was taken and its ratio to the `cat` run
// just before it, the lines each viewer got, the gap records it got and the lines they
// announced, and the program's resident memory before, at the peak and after. Exits 0
// when the goals hold:
// ratio <= 1.5 buffered and <= 1.2 per line, and every viewer gets every line.
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/free_port.h"

extern char** environ;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The CPU time the process has used, all threads, user and system: a figure that a busy
// machine disturbs less than the wall time.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 3; i < 14; ++i) fields >> skip;  // state .. cmajflt
  unsigned long long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t Spawn(std::vector<std::string> args, const std::string& dir, int out_fd, int in_fd) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

void WriteConf(const fs::path& dir, long lines, const std::string& mode, const std::string& tag,
               const fs::path& result) {
  fs::remove(result);
  std::ofstream(dir / "flood.conf")
      << lines << " " << mode << " " << tag << " " << result.string() << "\n";
}

double ReadResult(const fs::path& result, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    std::string s = ReadFile(result);
    if (s.find('\n') != std::string::npos) return std::atof(s.c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

// The flood child into `cat`: the child's own time.
double IntoCat(const fs::path& dir, const std::string& flood, long lines, const std::string& mode) {
  fs::path result = dir / "cat-result.txt";
  WriteConf(dir, lines, mode, "cat", result);
  int p[2];
  // Close-on-exec, so that neither child keeps the other end of the pipe open.
  if (pipe2(p, O_CLOEXEC) != 0) return -1;
  int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t child = Spawn({flood}, dir.string(), p[1], -1);
  pid_t cat = Spawn({"cat"}, "", null_fd, p[0]);
  close(p[0]);
  close(p[1]);
  close(null_fd);
  int st = 0;
  if (child > 0) waitpid(child, &st, 0);
  if (cat > 0) waitpid(cat, &st, 0);
  if (child <= 0 || cat <= 0) return -1;
  return ReadResult(result, std::chrono::seconds(5));
}

// One console viewer: reads the stream, counts this run's lines and the gap records, and
// ends at this run's closing line (or when told to, after the run, on silence).
struct Viewer {
  std::string url;
  std::string tag;  // " <tag> " marks this run's lines
  std::atomic<bool> connected{false};
  std::atomic<bool> run_over{false};
  long got = 0, gaps = 0, announced = 0, out_of_order = 0;
  long next = 0;
  bool started = false, done = false;
  std::string buf;
  Clock::time_point last_data = Clock::now();
  std::thread thread;

  void OnRecord(std::string_view rec) {
    if (!rec.starts_with("data: \"")) return;
    std::string_view line = rec.substr(7, rec.size() - 8);  // inside the quotes
    if (line.starts_with("[Tarnhold] 启动")) started = true;
    if (line.starts_with("[Tarnhold] 控制台输出太快")) {
      ++gaps;
      size_t at = line.find("跳过了 ");
      if (at != std::string_view::npos) announced += std::atol(line.data() + at + 10);
      next = -1;
      return;
    }
    if (line.starts_with("[Tarnhold] 服务器进程已退出") ||
        line.starts_with("[Tarnhold] 服务器已正常关闭")) {
      if (started) done = true;
      started = false;
      return;
    }
    size_t at = line.rfind(tag);
    if (at == std::string_view::npos) return;
    long n = std::atol(line.data() + at + tag.size());
    if (next >= 0 && n != next) ++out_of_order;
    next = n + 1;
    ++got;
  }

  static size_t Write(char* data, size_t size, size_t n, void* self) {
    auto* v = static_cast<Viewer*>(self);
    v->last_data = Clock::now();
    v->buf.append(data, size * n);
    size_t from = 0;
    for (size_t end; (end = v->buf.find("\n\n", from)) != std::string::npos; from = end + 2) {
      v->OnRecord(std::string_view(v->buf).substr(from, end - from));
    }
    v->buf.erase(0, from);
    return v->done ? 0 : size * n;
  }
  static size_t Header(char* data, size_t size, size_t n, void* self) {
    if (size * n == 2 && data[0] == '\r') static_cast<Viewer*>(self)->connected = true;
    return size * n;
  }
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* v = static_cast<Viewer*>(self);
    bool silent = Clock::now() - v->last_data > std::chrono::seconds(2);
    return v->run_over && silent ? 1 : 0;
  }

  void Start() {
    thread = std::thread([this] {
      CURL* c = curl_easy_init();
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Viewer::Write);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
      curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Viewer::Header);
      curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &Viewer::Progress);
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
      curl_easy_setopt(c, CURLOPT_TIMEOUT, 300L);
      curl_easy_perform(c);
      curl_easy_cleanup(c);
      connected = true;  // also when it failed, so nobody waits for it
    });
  }
};

long Post(const std::string& url, const std::string& token) {
  CURL* c = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, ("X-Token: " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{}");
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  curl_slist_free_all(headers);
  return status;
}

struct Result {
  double child = -1;
  double cpu = 0;  // the program's CPU seconds for the run
  long got_min = 0, gaps = 0, announced = 0, out_of_order = 0;
  long rss_before = 0, rss_peak = 0, rss_after = 0;
};

// Starts the program in `root` and returns its pid, its port and the API token.
pid_t StartProgram(const fs::path& root, int* port, std::string* token) {
  int log = open((root / "log.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, root.c_str());
  posix_spawn_file_actions_adddup2(&fa, log, 2);
  std::string bin = (root / "tarnhold").string(), p = std::to_string(*port);
  char* argv[] = {bin.data(), const_cast<char*>("-nogui"), const_cast<char*>("-port"), p.data(),
                  nullptr};
  pid_t pid = -1;
  posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(log);
  for (int i = 0; i < 200; ++i) {
    std::string text = ReadFile(root / "log.txt");
    size_t at = text.find("http://127.0.0.1:");
    size_t tok = text.find("token=", at == std::string::npos ? 0 : at);
    if (at != std::string::npos && tok != std::string::npos) {
      *port = std::atoi(text.c_str() + at + 17);
      *token = text.substr(tok + 6, 32);
      while (!token->empty() && !std::isxdigit(static_cast<unsigned char>(token->back()))) {
        token->pop_back();
      }
      return pid;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

Result RunProgram(pid_t pid, const std::string& api, const std::string& token,
                  const fs::path& server, long lines, const std::string& mode, int viewers,
                  int round) {
  static int run_id = 0;
  std::string tag = "r" + std::to_string(++run_id);
  fs::path result_file = server / "result.txt";
  WriteConf(server, lines, mode, tag, result_file);
  Result r;
  std::vector<std::unique_ptr<Viewer>> vs;
  for (int i = 0; i < viewers; ++i) {
    auto v = std::make_unique<Viewer>();
    v->url = api + "/api/instances/flood/console?token=" + token;
    v->tag = " " + tag + " ";
    v->Start();
    vs.push_back(std::move(v));
  }
  for (auto& v : vs) {
    while (!v->connected) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  r.rss_before = RssKiB(pid);
  const double cpu_before = CpuSeconds(pid);
  std::atomic<bool> sampling{true};
  std::atomic<long> peak{r.rss_before};
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak.load(), RssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The previous run may still be closing: a start is tried again for a while.
  long status = 0;
  for (int i = 0; i < 200 && (status = Post(api + "/api/instances/flood/start", token)) != 200;
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (status != 200) {
    std::fprintf(stderr, "round %d: start answered %ld\n", round, status);
  } else {
    r.child = ReadResult(result_file, std::chrono::seconds(120));
  }
  // The run is over once the server is stopped again.
  for (int i = 0; i < 400; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    bool all_done = true;
    for (auto& v : vs) all_done = all_done && v->done;
    if (all_done && i > 4) break;
  }
  for (auto& v : vs) v->run_over = true;
  r.got_min = viewers > 0 ? lines : 0;
  for (auto& v : vs) {
    v->thread.join();
    r.got_min = std::min(r.got_min, v->got);
    r.gaps += v->gaps;
    r.announced += v->announced;
    r.out_of_order += v->out_of_order;
  }
  r.cpu = CpuSeconds(pid) - cpu_before;
  sampling = false;
  sampler.join();
  r.rss_peak = peak;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  r.rss_after = RssKiB(pid);
  return r;
}

template <typename T>
T Median(std::vector<T> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const long lines = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  // A third argument ("buffered" or "line") runs one mode alone, e.g. under a profiler.
  const std::string only = argc > 3 ? argv[3] : "";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  char tmpl[] = "/tmp/th-console-bench-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  fs::copy_file(TH_PROGRAM, root / "tarnhold");
  fs::permissions(root / "tarnhold", fs::perms::owner_all);
  fs::path server = root / "servers" / "flood";
  fs::create_directories(server);
  std::ofstream(server / "instance.json")
      << "{\"name\": \"flood\", \"core\": \"paper\", \"mc\": \"1.20.1\", \"xmxMb\": 1024, "
         "\"launchTarget\": \"jar:server.jar\", \"javaPath\": \""
      << TH_FLOOD << "\"}\n";
  std::ofstream(server / "server.properties")
      << "server-port=" << th::testsupport::FreePort() << "\n";
  std::ofstream(server / "server.jar");
  fs::path cat_dir = root / "cat";
  fs::create_directories(cat_dir);

  int port = th::testsupport::FreePort();
  std::string token;
  pid_t pid = StartProgram(root, &port, &token);
  if (pid < 0) {
    std::fprintf(stderr, "the program did not start; log: %s\n", (root / "log.txt").c_str());
    return 2;
  }
  const std::string api = "http://127.0.0.1:" + std::to_string(port);

  bool pass = true;
  std::printf("%ld lines per run, medians of %d rounds, %u CPUs\n\n", lines, rounds,
              std::thread::hardware_concurrency());
  std::printf("%-9s %-10s %9s %7s %7s %11s %6s %9s %9s %9s %9s\n", "mode", "setting", "child s",
              "ratio", "cpu s", "lines/view", "gaps", "skipped", "RSS0 MiB", "peak MiB", "after MiB");
  for (const std::string mode : {"buffered", "line"}) {
    if (!only.empty() && mode != only) continue;
    const double goal = mode == "buffered" ? 1.5 : 1.2;
    std::vector<double> cat_times;
    std::map<int, std::vector<Result>> runs;
    std::map<int, std::vector<double>> cat_before;  // the cat run just before each run
    for (int round = 0; round < rounds; ++round) {
      for (int viewers : {0, 1, 4}) {
        // Each run is compared with a cat run right before it: the machine's speed drifts
        // even between seconds.
        cat_times.push_back(IntoCat(cat_dir, TH_FLOOD, lines, mode));
        cat_before[viewers].push_back(cat_times.back());
        runs[viewers].push_back(RunProgram(pid, api, token, server, lines, mode, viewers, round));
      }
    }
    const double cat = Median(cat_times);
    std::printf("%-9s %-10s %9.3f %7s %7s %11s %6s %9s %9s %9s %9s\n", mode.c_str(), "into cat",
                cat, "1.00", "-", "-", "-", "-", "-", "-", "-");
    for (auto& [viewers, rs] : runs) {
      std::vector<double> child, ratios, cpu;
      std::vector<long> got, gaps, skipped, before, peak, after;
      for (size_t round = 0; round < rs.size(); ++round) {
        const Result& r = rs[round];
        child.push_back(r.child);
        ratios.push_back(r.child / cat_before[viewers][round]);
        cpu.push_back(r.cpu);
        got.push_back(r.got_min);
        gaps.push_back(r.gaps);
        skipped.push_back(r.announced);
        before.push_back(r.rss_before);
        peak.push_back(r.rss_peak);
        after.push_back(r.rss_after);
        if (viewers > 0 && (r.got_min != lines || r.gaps != 0)) pass = false;
        if (r.out_of_order != 0 && r.gaps == 0) pass = false;
      }
      const double ratio = Median(ratios);
      if (viewers <= 1 && ratio > goal) pass = false;
      std::string setting = std::to_string(viewers) + " viewer" + (viewers == 1 ? "" : "s");
      std::printf("%-9s %-10s %9.3f %7.2f %7.2f %11ld %6ld %9ld %9.1f %9.1f %9.1f\n",
                  mode.c_str(), setting.c_str(), Median(child), ratio, Median(cpu), Median(got), Median(gaps), Median(skipped),
                  Median(before) / 1024.0, Median(peak) / 1024.0, Median(after) / 1024.0);
    }
  }
  std::printf(
      "\ngoals: child ratio <= 1.5 buffered, <= 1.2 per line (no viewer, one viewer); "
      "every viewer gets every line: %s\n",
      pass ? "met" : "NOT met");
  kill(pid, SIGINT);
  int st = 0;
  waitpid(pid, &st, 0);
  fs::remove_all(root);
  return pass ? 0 : 1;
}
