// The cost per console line of the event stream's sending side.
//
//   BM_Records/0   server-like ASCII lines turned into records (no socket)
//   BM_Records/1   the same with some Chinese lines, quotes and control characters
//   BM_Stream      the ASCII lines as records through a real chunked reply on loopback,
//                  read by a client that takes as fast as it can
//
// Items are lines. For instruction counts run one filter under
// `valgrind --tool=callgrind` and divide the inclusive cost of RecordWriter::Add by its
// calls times kLines.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "procutil/console.h"
#include "web/console_records.h"
#include "web/front.h"
#include "web/http.h"
#include "web/stream.h"

namespace {

using namespace th;

constexpr size_t kLines = 4096;

// The lines of one batch; `mixed` puts other kinds of lines among them.
procutil::Chunks Batch(bool mixed) {
  auto block = std::make_shared<procutil::LineBlock>();
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (size_t n = 0; n < kLines; ++n) {
    std::string line = "[12:34:56] [Server thread/INFO]: Preparing spawn area, a typical "
                       "console line t" + std::to_string(next() % 100000) + " " + std::to_string(n);
    if (mixed) {
      uint32_t kind = next() % 32;
      if (kind < 4) line = "[12:34:56] [Server thread/INFO]: 玩家 Steve 加入了游戏，当前在线 " +
                           std::to_string(n) + " 人";
      if (kind == 4) line += " Unknown command \"tp\", type \"help\"";
      if (kind == 5) line += "\tat net.minecraft.server.Main\x1b[0m";
    }
    block->Add(line);
  }
  return {procutil::Chunk(block, 0, block->size())};
}

class NullSink : public web::DataSink {
 public:
  bool Write(std::string_view text) override {
    bytes += text.size();
    return true;
  }
  size_t bytes = 0;
};

void BM_Records(benchmark::State& state) {
  procutil::Chunks lines = Batch(state.range(0) != 0);
  NullSink data;
  web::EventSink sink(data, {}, std::make_shared<std::atomic<bool>>(false), -1);
  web::RecordWriter writer(sink);
  for (auto _ : state) {
    if (!writer.Add(lines) || !writer.Flush()) state.SkipWithError("write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(data.bytes));
}
BENCHMARK(BM_Records)->Arg(0)->Arg(1);

// The client side: connects, asks for the stream and counts what arrives.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  std::string req = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

void BM_Stream(benchmark::State& state) {
  procutil::Chunks lines = Batch(false);
  std::atomic<bool> stop{false};
  auto front = web::Front::Listen("127.0.0.1", 0);
  if (!front) return state.SkipWithError("listen failed");
  (*front)->Serve([&](web::Request&, web::Response& res) {
    res.stream = [&](web::DataSink& data) {
      web::EventSink sink(data, {}, std::make_shared<std::atomic<bool>>(false), -1);
      web::RecordWriter writer(sink);
      while (!stop.load() && writer.Add(lines) && writer.Flush()) {
      }
    };
  });
  // One round is one batch of records; the client waits for each round's bytes.
  size_t round = 0;
  {
    NullSink count;
    web::EventSink sink(count, {}, std::make_shared<std::atomic<bool>>(false), -1);
    web::RecordWriter writer(sink);
    writer.Add(lines);
    writer.Flush();
    round = count.bytes;
  }
  int fd = Connect((*front)->port());
  if (fd < 0) return state.SkipWithError("connect failed");
  static char buf[256 * 1024];
  size_t got = 0, want = 0;
  for (auto _ : state) {
    want += round;
    while (got < want) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return state.SkipWithError("stream ended");
      got += static_cast<size_t>(n);
    }
  }
  stop = true;
  ::close(fd);
  (*front)->Stop(std::chrono::seconds(5));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kLines));
  state.SetBytesProcessed(static_cast<int64_t>(got));
}
BENCHMARK(BM_Stream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
