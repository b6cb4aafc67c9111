// Streams about 50 MB of small deltas from the local fake provider through Chat (both
// protocols) and prints events per second, MB per second of body, and heap
// allocations per event (counted by this program's operator new while Chat runs).
//
//   build-x/bench/ai/ai_bench [MB] [runs]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "ai/client.h"
#include "support/fake_ai.h"

namespace {
// Counts calls to the global operator new, but only while g_counting is set, so allocations made
// outside Chat stay out of the figure; relaxed ordering is enough because the count is read only
// after counting stops.
std::atomic<int64_t> g_allocs{0};
std::atomic<bool> g_counting{false};
}  // namespace

// Replaces the program-wide operator new; a zero-byte request asks malloc for 1 byte, and a failed
// malloc throws bad_alloc, as operator new must.
void* operator new(size_t n) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both deletes free with std::free because the replaced operator new allocates with std::malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using th::testsupport::AIReply;
using th::testsupport::AIStep;
using th::testsupport::SSE;

struct Scenario {
  const char* name;
  th::ai::Protocol proto;
  std::string path;
  AIReply (*make)(int64_t mb, int64_t* bytes, int64_t* events);
};

AIReply OpenAIStream(int64_t mb, int64_t* bytes, int64_t* events) {
  const std::string delta = SSE(R"({"choices":[{"index":0,"delta":{"content":"数据流abc"}}]})");
  // Whole deltas that fit in mb MiB: with mb = 50 and a 100-byte delta, n = 52428800 / 100 =
  // 524288, and bytes = 52428800; the finish and [DONE] frames are left out of bytes.
  int64_t n = (mb << 20) / int64_t(delta.size());
  *bytes = n * int64_t(delta.size());
  *events = n;
  return AIReply{.steps = {{.raw = delta, .repeat = n},
                           {.raw = SSE(R"({"choices":[{"delta":{},"finish_reason":"stop"}]})")},
                           {.raw = SSE("[DONE]")}}};
}

AIReply ClaudeStream(int64_t mb, int64_t* bytes, int64_t* events) {
  const std::string delta = SSE(
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"数据流abc"}})",
      "content_block_delta");
  // Counted like OpenAIStream; the message_start, content_block and message_stop frames around the
  // deltas add to the body but not to bytes or events.
  int64_t n = (mb << 20) / int64_t(delta.size());
  *bytes = n * int64_t(delta.size());
  *events = n;
  return AIReply{.steps = {
      {.raw = SSE(R"({"type":"message_start","message":{"model":"m","usage":{"input_tokens":1}}})", "message_start")},
      {.raw = SSE(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})", "content_block_start")},
      {.raw = delta, .repeat = n},
      {.raw = SSE(R"({"type":"content_block_stop","index":0})", "content_block_stop")},
      {.raw = SSE(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})", "message_delta")},
      {.raw = SSE(R"({"type":"message_stop"})", "message_stop")}}};
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mb = argc > 1 ? std::atoll(argv[1]) : 50;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  const Scenario scenarios[] = {
      {"openai", th::ai::kOpenAI, "/chat/completions", OpenAIStream},
      {"anthropic", th::ai::kAnthropic, "/v1/messages", ClaudeStream},
  };
  for (const Scenario& s : scenarios) {
    th::testsupport::FakeAI fake;
    int64_t bytes = 0, events = 0;
    fake.Script(s.path, {s.make(mb, &bytes, &events)});
    th::ai::Config cfg{.Protocol = s.proto, .BaseURL = fake.base(), .Key = "sk-bench-key", .Model = "m",
                       .Stream = true};
    auto client = th::ai::NewClient(cfg);
    if (!client) {
      std::fprintf(stderr, "%s\n", client.error().message().c_str());
      return 1;
    }
    // The figures come from the fastest run, and allocs and seen are taken from that same run so
    // that allocations per event stay consistent with its time.
    double best = 1e9;
    int64_t allocs = 0, seen = 0;
    for (int i = 0; i < runs; i++) {
      auto conv = (*client)->NewConversation("s", {});
      (void)conv->AddUser("q");
      int64_t n = 0;
      // The counter is reset and enabled only after the conversation is set up, so only Chat's own
      // allocations are counted.
      g_allocs = 0;
      g_counting = true;
      auto start = std::chrono::steady_clock::now();
      // Only events whose Type is "text" are counted, so seen can be compared with the number of
      // scripted deltas.
      th::ai::Outcome out = (*client)->Chat({}, *conv, [&](const th::ai::Event& e) { n += e.Type == "text"; });
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      g_counting = false;
      if (!out.ok()) {
        std::fprintf(stderr, "%s: %s\n", s.name, out.err->message().c_str());
        return 1;
      }
      if (secs < best) {
        best = secs;
        allocs = g_allocs.load();
        seen = n;
      }
    }
    std::printf("%-9s %6.1f MB body, %8lld text events: %.2f s, %.0f events/s, %.1f MB/s, %.2f allocations/event\n",
                s.name, double(bytes) / 1e6, (long long)seen, best, double(seen) / best,
                double(bytes) / 1e6 / best, double(allocs) / double(seen ? seen : 1));
    // A count mismatch is printed but does not change the exit status.
    if (seen != events) std::printf("  (expected %lld events)\n", (long long)events);
  }
  return 0;
}
