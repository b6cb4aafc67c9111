// The bridge's reading loop, the dispatch of each line, the drain at the end of input,
// and the one-line writes and diagnostics.
#include "mcp/bridge/bridge.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "ai/rawjson.h"
#include "mcp/bridge/state.h"
#include "mcp/client.h"
#include "mcp/message.h"
#include "platform/words.h"
#include "util/text.h"
#include "util/thread_start.h"

namespace th::mcp::bridge {

namespace rj = th::ai::rawjson;

// Built once on first use with the platform's word for the program file. forward sends it as the
// JSON-RPC error message when no running program can be reached, and the cause goes only to the
// error output.
const std::string& NotRunningText() {
  static const std::string text = fmt::format(
      "没有找到运行着的 Tarnhold：先打开 Tarnhold（就是这个 {}），在「设置 → AI（可选）→ "
      "MCP 接口」里打开 MCP 接口，再让 AI 重试。",
      platform::SystemWords().program_file);
  return text;
}
// Built once like NotRunningText. forward sends it when the token cannot be read or comes back
// empty.
const std::string& NoTokenText() {
  static const std::string text = fmt::format(
      "读不出 Tarnhold 的 MCP 令牌：Tarnhold 和这个 AI 工具要是同一个 {}在用；也可以在 "
      "Tarnhold 的「设置 → AI（可选）→ MCP 接口」里重置令牌。",
      platform::SystemWords().account);
  return text;
}

namespace {

// Bytes asked of each read() of the input. A line may span many reads, and its pieces gather in
// `pending`.
constexpr size_t kReadBuffer = 64 * 1024;

// Writes all of `text` to `fd`; errors are ignored (the reader went away).
void WriteAll(int fd, std::string_view text) {
  // write() may take only part of the text, so the loop sends the rest. EINTR is retried; a zero
  // or failed write ends it silently.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Cancels the request under `key` (a cancellation notice from the client).
void CancelRequest(State& s, const std::string& key) {
  // The entry leaves `inflight` under the lock before the stop is asked, so the task's own cleanup
  // later finds no entry, or a newer one, and leaves it alone. An id that already finished is
  // ignored.
  std::shared_ptr<std::stop_source> cancel;
  {
    std::lock_guard lock(s.mu);
    auto it = s.inflight.find(key);
    if (it == s.inflight.end()) return;
    cancel = std::move(it->second);
    s.inflight.erase(it);
  }
  cancel->request_stop();
}

// ReadLoop hands only non-empty trimmed lines, so front() has a character. A line starting with
// "[" is a batch: it is forwarded undecoded, with no method and no id, so it never becomes a
// request.
void Dispatch(const std::shared_ptr<State>& s, std::string line) {
  Message m;
  if (line.front() == '[') {
    m.batch = true;
  } else {
    auto decoded = decodeLine(line);
    if (!decoded) {
      // No id is known, so errorReply leaves the id out.
      s->write(errorReply("", kParseError, "不是合法的 JSON：" + decoded.error().message()));
      return;
    }
    m = std::move(*decoded);
  }
  // Cancellation notices are handled here and never forwarded.
  if (m.method == "notifications/cancelled") {
    CancelRequest(*s, requestKey(rj::Object(m.params).GetExact("requestId")));
    return;
  }
  // The client's name is kept for the X-Tarnhold-Client header of later forwards; initialize
  // itself is still forwarded below.
  if (m.method == "initialize") {
    Identity who = parseIdentity(rj::Object(m.params).GetExact("clientInfo"));
    if (!who.Name.empty()) {
      std::lock_guard lock(s->mu);
      s->client = who.Name;
    }
  }
  // Only a non-batch message with a method and a valid id expects an answer. Notifications are
  // forwarded with an empty id, so their failures are only noted.
  const bool request = !m.batch && !m.method.empty() && validID(m.id);
  auto cancel = std::make_shared<std::stop_source>();
  std::string key;
  if (request) {
    key = requestKey(m.id);
    std::shared_ptr<std::stop_source> older;
    {
      std::lock_guard lock(s->mu);
      // A duplicate id replaces the entry and stops the older message. fail writes nothing for a
      // stopped message, and forward's relayed events are dropped once it is stopped.
      older = std::exchange(s->inflight[key], cancel);
    }
    if (older) older->request_stop();
  }
  {
    std::lock_guard lock(s->tasksMu);
    // Counted before the thread starts, so the drain in Bridge cannot see zero while a task is
    // about to begin.
    s->tasks++;
  }
  auto task = [s, m, line = std::move(line), cancel, key, request]() {
    {
      // Ending `all` (end of context or drain timeout) reaches this message's own stop source. The
      // link is dropped before the cleanup below.
      std::stop_callback link(s->all.get_token(), [cancel] { cancel->request_stop(); });
      s->forward(cancel->get_token(), m, line, request ? m.id : std::string());
    }
    if (request) {
      std::lock_guard lock(s->mu);
      // A newer request with the same id may have taken the entry meanwhile.
      auto it = s->inflight.find(key);
      // Erased only when the entry still holds this task's own source.
      if (it != s->inflight.end() && it->second == cancel) s->inflight.erase(it);
    }
    cancel->request_stop();
    {
      std::lock_guard lock(s->tasksMu);
      s->tasks--;
    }
    // Waking the drain after every decrement lets Bridge see the count reach zero.
    s->tasksDone.notify_all();
  };
  // When no thread starts, the bookkeeping above is undone. A request is answered with a forward
  // error; other messages are only noted.
  if (Status started = util::StartDetached(std::move(task)); !started) {
    if (request) {
      std::lock_guard lock(s->mu);
      auto it = s->inflight.find(key);
      if (it != s->inflight.end() && it->second == cancel) s->inflight.erase(it);
    }
    {
      std::lock_guard lock(s->tasksMu);
      s->tasks--;
    }
    s->tasksDone.notify_all();
    s->fail(cancel->get_token(), request ? m.id : std::string(), kForwardFailed,
            "转发失败：" + started.error().message(), "");
  }
}

// The reading loop: lines of `In` to Dispatch until the input ends or `wake` is readable.
void ReadLoop(const std::shared_ptr<State>& s, int wake) {
  // The part of a line read so far with no line feed yet.
  std::string pending;
  bool skipping = false;  // inside a line longer than kMaxLine
  std::string buf(kReadBuffer, '\0');
  // Blank lines, after trimming white space, are dropped.
  auto handle = [&](std::string_view raw) {
    std::string_view line = util::TrimSpace(raw);
    if (!line.empty()) Dispatch(s, std::string(line));
  };
  // note reports the same text only once in a row; every overlong line still gets its own
  // parse-error answer without an id.
  auto tooLong = [&] {
    s->note("标准输入的一行超过 64 MiB，没有转发");
    s->write(errorReply("", kParseError, "不是合法的 JSON：一行超过 64 MiB"));
  };
  std::string failure;
  for (;;) {
    // Waiting on the input and the wake pipe together lets the end of the context interrupt a
    // blocked read.
    pollfd fds[2] = {{s->o.In, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      failure = std::strerror(errno);
      break;
    }
    // Checked before reading, so once the context ends, unread input stays unread.
    if (fds[1].revents != 0) return;  // the bridge's context ended
    ssize_t n = ::read(s->o.In, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) failure = std::strerror(errno);
    // Zero bytes is the end of the input.
    if (n <= 0) break;
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    // Splits the chunk at line feeds. For example "a\nb" handles "a" and leaves "b" in `pending`
    // for the next read.
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (nl == std::string_view::npos) {
        chunk = {};
      } else {
        chunk.remove_prefix(nl + 1);
      }
      // Inside an overlong line everything is dropped up to its line feed, and then it is reported
      // once.
      if (skipping) {
        if (nl != std::string_view::npos) {
          skipping = false;
          tooLong();
        }
        continue;
      }
      // Measured only while the line has no line feed yet. The swap releases the memory `pending`
      // held.
      if (nl == std::string_view::npos && pending.size() + part.size() > kMaxLine) {
        skipping = true;
        std::string().swap(pending);
        continue;
      }
      if (nl == std::string_view::npos) {
        pending.append(part);
      } else if (pending.empty()) {
        handle(part);
      } else {
        pending.append(part);
        handle(pending);
        pending.clear();
      }
    }
  }
  // The input ended (or failed) without a final line feed.
  if (skipping) tooLong();
  // The last line may lack a line feed; handle drops it when it is blank.
  handle(pending);
  if (!failure.empty()) s->diag("Tarnhold MCP：读标准输入失败： " + failure + "\n");
}

}  // namespace

// The id is omitted when empty. Otherwise it is echoed as raw JSON, keeping its type. For example,
// id "7" and code -32000 give {"jsonrpc":"2.0","id":7,"error":{"code":-32000,"message":…}}.
std::string errorReply(std::string_view id, int code, std::string_view message) {
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (!id.empty()) out += ",\"id\":" + rj::compactJSON(rj::Trim(id));
  out +=
      ",\"error\":{\"code\":" + std::to_string(code) + ",\"message\":" + rj::Quote(message) + "}}";
  return out;
}

// Trailing line feeds are stripped and exactly one is added, so each answer is one line. outMu
// keeps lines written by message threads from interleaving.
void State::write(std::string_view json) {
  while (!json.empty() && json.back() == '\n') json.remove_suffix(1);
  std::string line(json);
  line.push_back('\n');
  std::lock_guard lock(outMu);
  WriteAll(o.Out, line);
}

void State::diag(std::string_view text) {
  if (o.Err >= 0) WriteAll(o.Err, text);
}

// A text equal to the last noted one is skipped, so a failure repeated on every message is
// reported once until another text comes.
void State::note(std::string_view text) {
  {
    std::lock_guard lock(mu);
    if (text == lastErr) return;
    lastErr = std::string(text);
  }
  diag("Tarnhold MCP： " + std::string(text) + "\n");
}

// The detail goes only to the error output. A JSON-RPC error is written only for a request whose
// stop was not asked.
void State::fail(const std::stop_token& cancelled, std::string_view id, int code,
                 std::string_view message, std::string_view detail) {
  note(detail.empty() ? std::string(message)
                      : std::string(message) + "（" + std::string(detail) + "）");
  if (!id.empty() && !cancelled.stop_requested()) write(errorReply(id, code, message));
}

Status Bridge(std::stop_token ctx, BridgeOptions o) {
  auto s = std::make_shared<State>();
  s->o = std::move(o);
  s->diag("Tarnhold MCP：把 stdio 转给 " + s->o.Base.string() + " 下运行着的 Tarnhold\n");

  // The stop callback writes to this pipe, so ReadLoop's poll returns.
  int wake[2] = {-1, -1};
  // Without the pipe no input is read; the drain below finds no tasks and the bridge returns at
  // once.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    s->diag(std::string("Tarnhold MCP：读标准输入失败： ") + std::strerror(errno) + "\n");
  } else {
    {
      // Registered before the loop, so an already stopped context ends it at the first poll.
      // Ending the context also stops every message in flight at once. The callback's scope closes
      // before the pipe does, so it never writes to a closed descriptor.
      std::stop_callback onEnd(ctx, [&s, fd = wake[1]] {
        s->all.request_stop();
        (void)!::write(fd, "x", 1);
      });
      ReadLoop(s, wake[0]);
    }
    ::close(wake[0]);
    ::close(wake[1]);
  }

  // The drain: messages in flight get their time, then are cancelled.
  std::unique_lock lock(s->tasksMu);
  // Waits up to Drain. On timeout every message is stopped and then awaited without limit. The
  // lock is released while stopping, so tasks finishing at that moment can take tasksMu.
  if (!s->tasksDone.wait_for(lock, s->o.Drain, [&] { return s->tasks == 0; })) {
    lock.unlock();
    s->all.request_stop();
    lock.lock();
    s->tasksDone.wait(lock, [&] { return s->tasks == 0; });
  }
  return Ok();
}

}  // namespace th::mcp::bridge
