#include "support/fake_companion.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "bridge/props.h"
#include "companion/frames.h"
#include "platform/port_owners.h"
#include "util/text.h"

namespace th::testsupport {

namespace fs = std::filesystem;
using namespace companion;
using namespace std::chrono_literals;

// Shared by its Serve thread, delayed-answer threads, held requests and control_; the descriptor
// is released only when the last owner drops it.
struct FakeCompanion::Conn {
  explicit Conn(int f, int n) : fd(f), id(n) {}
  ~Conn() { ::close(fd); }
  // Only shuts the socket down and does not close it, so the descriptor number stays held while
  // other threads still hold the Conn and cannot be reused under them; shutdown also wakes a recv
  // blocked in Serve.
  void Close() { ::shutdown(fd, SHUT_RDWR); }
  const int fd;
  const int id;
  // Serializes whole frames from Serve, answer threads and the test's Send, so the bytes of two
  // frames never interleave on the socket.
  std::mutex write_mu;
};

namespace {

// Used only in the log line; a type not listed here prints as "?".
const char* TypeName(uint8_t t) {
  switch (t) {
    case kHello:
      return "HELLO";
    case kWelcome:
      return "WELCOME";
    case kError:
      return "ERROR";
    case kRequest:
      return "REQUEST";
    case kResponse:
      return "RESPONSE";
    case kEvent:
      return "EVENT";
    case kPing:
      return "PING";
    case kPong:
      return "PONG";
    case kStatus:
      return "STATUS";
    case kEnd:
      return "END";
    default:
      return "?";
  }
}

// Reads a little-endian 16-bit value from the first two bytes; the caller must ensure at least two
// bytes, e.g. bytes 01 00 give 1.
unsigned U16(std::string_view s) {
  return static_cast<unsigned char>(s[0]) |
         (static_cast<unsigned>(static_cast<unsigned char>(s[1])) << 8);
}

// Low byte first, so 3 becomes the two bytes 03 00, the layout U16 reads back.
std::string U16Bytes(unsigned v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}

// What the log shows of a frame.
std::string Describe(uint8_t type, const std::string& p) {
  // A HELLO payload is a 2-byte protocol, one token-length byte at index 2, the token, and then
  // the name; n is 0 when there is no length byte.
  const size_t n = p.size() >= 3 ? static_cast<unsigned char>(p[2]) : 0;
  // When the payload is too short for the token it declares, it falls through and is logged raw.
  if (type == kHello && p.size() >= 3 + n) {
    return fmt::format("protocol={} token={} name={}", U16(p), p.substr(3, n), p.substr(3 + n));
  }
  if (type == kError && p.size() >= 2) return fmt::format("code={} {}", U16(p), p.substr(2));
  if (type == kWelcome && p.size() >= 2) return fmt::format("version={} {}", U16(p), p.substr(2));
  if (type == kPing || type == kPong) return "";
  return p;
}

// Builds the default WELCOME JSON and then lays the script's top-level members over it.
OrderedJson DefaultWelcome(const FakeScript& s) {
  OrderedJson w{
      {"protocol", 1},
      {"session", s.session},
      {"mod", "0.3.0"},
      {"loader", "fabric"},
      {"minecraft", "1.20.1"},
      {"playerEngine", "1.0.5"},
      {"ops",
       {"status", "collect", "follow", "goto", "attack", "give", "stop", "say", "spawn",
        "despawn"}},
      {"events", {"companion_spawned", "companion_removed", "task_finished", "config_applied"}},
      {"features", OrderedJson::array()},
      {"limits", {{"maxCount", 16}, {"maxText", 256}, {"maxName", 16}, {"maxZones", 64}}},
      {"config",
       {{"maxCompanions", 4},
        {"attackDeny", OrderedJson::array()},
        {"zones", OrderedJson::array()},
        {"problems", OrderedJson::array()}}},
      {"companions", OrderedJson::array()}};
  // The merge is shallow: a member replaces the whole default value, so giving "limits" drops
  // every default limit, and a null member such as {"mod": null} removes the key entirely.
  for (const auto& [k, v] : s.welcome.items()) {
    if (v.is_null()) {
      w.erase(k);
    } else {
      w[k] = v;
    }
  }
  return w;
}

}  // namespace

FakeCompanion::FakeCompanion(fs::path server_dir)
    : FakeCompanion(std::move(server_dir), Options{}) {}

FakeCompanion::FakeCompanion(fs::path server_dir, Options options)
    : dir_(std::move(server_dir)),
      opt_(std::move(options)),
      born_(std::chrono::steady_clock::now()) {
  // The listener starts last, after dir_, opt_ and born_ are set, because Listen and Record read
  // them at once.
  listener_ = std::thread([this] { Listen(); });
}

FakeCompanion::~FakeCompanion() {
  // Set before joining, so Listen's loop and every Sleep loop see it within one short wait.
  stop_ = true;
  listener_.join();
  // A connection's thread may start a late answer's thread while it ends: join until none.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      // Shutting each socket down makes its Serve thread's read fail, so that thread can finish
      // and be joined.
      for (auto& c : conns_) c->Close();
      // Swapped out under the lock and joined outside it, because the exiting threads take mu_
      // themselves to clear control_ or to queue more threads.
      threads.swap(threads_);
    }
    if (threads.empty()) break;
    for (auto& t : threads) t.join();
  }
  // The listen socket closes only after the listener thread has ended, so no accept can race with
  // the close.
  CloseListener();
}

void FakeCompanion::SetScript(FakeScript script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

void FakeCompanion::EditScript(const std::function<void(FakeScript&)>& change) {
  std::lock_guard lock(mu_);
  // The change runs under mu_, so it must not call any FakeCompanion method that locks mu_.
  change(script_);
}

int FakeCompanion::Port() const {
  std::lock_guard lock(mu_);
  return port_;
}
int FakeCompanion::Accepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}
int FakeCompanion::Welcomed() const {
  std::lock_guard lock(mu_);
  return welcomed_;
}
bool FakeCompanion::HasControl() const {
  std::lock_guard lock(mu_);
  return control_ != nullptr;
}

std::vector<FakeFrame> FakeCompanion::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

std::vector<FakeFrame> FakeCompanion::Received(uint8_t type) const {
  std::vector<FakeFrame> out;
  // Frames() returns a copy, so moving matching entries out of it leaves the recorded list
  // untouched.
  for (FakeFrame& f : Frames()) {
    if (f.in && f.type == type) out.push_back(std::move(f));
  }
  return out;
}

void FakeCompanion::Record(bool in, int conn, uint8_t type, const std::string& payload) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  frames_.push_back({.in = in, .type = type, .payload = payload, .at = now, .conn = conn});
  // The log file is reopened in append mode for each frame while mu_ is held, so lines from
  // concurrent connections never mix.
  if (opt_.log_path.empty()) return;
  std::ofstream log(opt_.log_path, std::ios::app);
  // Times in the log are milliseconds since construction, not wall-clock time.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - born_).count();
  log << fmt::format("{} #{} {} {} {}\n", ms, conn, in ? "recv" : "send", TypeName(type),
                     Describe(type, payload));
}

void FakeCompanion::CloseListener() {
  std::lock_guard lock(mu_);
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
  // A port of 0 is how Port() reports that nothing is listening.
  port_ = 0;
}

// Follows the file: listens while it is enabled, at its port.
void FakeCompanion::Reconfigure() {
  auto doc = bridge::LoadProps(dir_ / "config" / "tarnhold" / "companion.properties");
  bool enabled = false;
  // Kept when the file has no port line; an unparsable port becomes -1 and is then treated as out
  // of range.
  int port = 24480;
  std::string token;
  if (doc) {
    // enabled matches "true" in any letter case after trimming; a missing file leaves the port
    // disabled.
    enabled = util::EqualFoldASCII(util::TrimSpace(doc->Get("enabled").value_or("")), "true");
    std::string_view p = util::TrimSpace(doc->Get("port").value_or(""));
    if (!p.empty()) port = static_cast<int>(util::ParseDecimal(p).value_or(-1));
    token = std::string(util::TrimSpace(doc->Get("token").value_or("")));
  }
  {
    std::lock_guard lock(mu_);
    // The token is updated even when the socket is kept, so a changed token affects the next HELLO
    // without any reconnect.
    token_ = token;
    // Same port, still enabled and already listening: nothing else changes.
    if (enabled && port == port_ && listen_fd_ >= 0) return;
  }
  CloseListener();
  if (!enabled || port < 1 || port > 65535) {
    // When disabled or given a bad port, the greeted connection is also dropped; other open
    // connections stay.
    Drop();
    return;
  }
  int fd = platform::OpenLoopbackListener(port, 8);
  // port_ stays 0 after the close above, so this check fails again and the open is retried on the
  // next poll.
  if (fd < 0) return;  // taken: tried again at the next look
  std::lock_guard lock(mu_);
  listen_fd_ = fd;
  port_ = port;
}

void FakeCompanion::Listen() {
  auto next_look = std::chrono::steady_clock::now();
  while (!stop_) {
    if (std::chrono::steady_clock::now() >= next_look) {
      Reconfigure();
      // The file is reread every opt_.poll, while accepts are checked every 10 ms in between.
      next_look = std::chrono::steady_clock::now() + opt_.poll;
    }
    int fd;
    {
      std::lock_guard lock(mu_);
      fd = listen_fd_;
    }
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // The 10 ms poll timeout bounds how long the loop takes to notice stop_ or a reconfiguration.
    if (::poll(&p, 1, 10) <= 0) continue;
    int cfd = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    // The id, conns_ entry and thread are added under one lock, so the destructor either sees the
    // new connection or it is never started.
    std::lock_guard lock(mu_);
    // Pre-increment numbers connections from 1, matching FakeFrame::conn.
    auto c = std::make_shared<Conn>(cfd, ++accepted_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { Serve(c); });
  }
}

bool FakeCompanion::Write(const std::shared_ptr<Conn>& c, uint8_t type,
                          const std::string& payload) {
  std::lock_guard lock(c->write_mu);
  Status s = WriteFrame(
      [&](std::string_view bytes) -> Status {
        while (!bytes.empty()) {
          // Loops over partial sends; MSG_NOSIGNAL makes a closed peer give an error instead of
          // SIGPIPE.
          ssize_t n = ::send(c->fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n <= 0) return Error("send");
          bytes.remove_prefix(static_cast<size_t>(n));
        }
        return Ok();
      },
      type, payload);
  // Only frames that were fully written are recorded, so Frames() never lists a send that failed.
  if (s) Record(false, c->id, type, payload);
  return s.ok();
}

void FakeCompanion::Serve(std::shared_ptr<Conn> c) {
  auto read = [&](char* buf, size_t n) -> Result<size_t> {
    ssize_t got = ::recv(c->fd, buf, n, 0);
    if (got < 0) return Error("recv");
    return static_cast<size_t>(got);
  };
  for (;;) {
    auto f = ReadFrame(read);
    if (!f) break;
    Record(true, c->id, f->type, f->payload);
    // A snapshot of the script is taken for each frame, so a concurrent SetScript cannot change
    // the rules partway through a frame.
    FakeScript s;
    {
      std::lock_guard lock(mu_);
      s = script_;
    }
    if (f->type == kHello) {
      if (s.silent_hello) continue;
      const std::string& p = f->payload;
      const size_t n = p.size() >= 3 ? static_cast<unsigned char>(p[2]) : 0;
      const std::string token = p.size() >= 3 + n ? p.substr(3, n) : "";
      int refuse = s.hello_error;
      std::string msg = s.hello_error_msg;
      {
        std::lock_guard lock(mu_);
        // The checks run in order and the first failure wins: wrong or missing protocol gives 2, a
        // token that differs from expect_token (or the file's token) gives 1, and another live
        // control gives 3. A script's hello_error overrides them all.
        if (refuse == 0 && (p.size() < 2 || U16(p) != 1)) refuse = 2;
        if (refuse == 0 && token != s.expect_token.value_or(token_)) refuse = 1;
        // The connection that already holds control may greet again, and each such greeting counts
        // in welcomed_ once more.
        if (refuse == 0 && control_ && control_ != c) refuse = 3;
        if (refuse == 0) {
          control_ = c;
          ++welcomed_;
        }
      }
      if (refuse != 0) {
        Write(c, kError, U16Bytes(static_cast<unsigned>(refuse)) + msg);
        // After a refusal the socket is shut down, and the loop ends once the next read fails.
        c->Close();
        continue;
      }
      Write(c, kWelcome,
            s.welcome_payload ? *s.welcome_payload
                              : U16Bytes(static_cast<unsigned>(s.welcome_version)) +
                                    util::Dump(DefaultWelcome(s)));
      // Type 99 is sent right after WELCOME, on the same write path.
      if (s.unknown_after_welcome) Write(c, 99, "?");
    } else if (f->type == kPing) {
      if (s.answer_pings) Write(c, kPong, f->payload);
    } else if (f->type == kRequest && s.hold_responses) {
      std::lock_guard lock(mu_);
      // Kept with its connection until ReleaseResponses; nothing is sent back now.
      held_.emplace_back(c, f->payload);
    } else if (f->type == kRequest && s.response_delay.count() > 0) {
      // A slow mod still reads and answers pings meanwhile.
      std::lock_guard lock(mu_);
      // The wait runs on its own thread, so this loop keeps reading, and the thread is added to
      // threads_ so the destructor joins it.
      threads_.emplace_back([this, c, payload = f->payload, delay = s.response_delay] {
        for (auto until = std::chrono::steady_clock::now() + delay;
             !stop_ && std::chrono::steady_clock::now() < until;) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        Answer(c, payload);
      });
    } else if (f->type == kRequest) {
      Answer(c, f->payload);
    } else if (f->type == kEnd) {
      // Shutting down here makes the next read fail and ends the loop.
      c->Close();
    }
  }
  std::lock_guard lock(mu_);
  // Only the thread of the control connection gives up control, so another connection's end leaves
  // it in place.
  if (control_ == c) control_.reset();
}

void FakeCompanion::SendFinish(const std::shared_ptr<Conn>& c, const OrderedJson& task,
                               const FakeScript& s) {
  // seconds is 0 when no task_after is set, e.g. 1500 ms gives 1.5.
  const double seconds = std::chrono::duration<double>(s.task_after.value_or(0ms)).count();
  Write(c, kEvent,
        util::Dump(OrderedJson{{"event", "task_finished"},
                               {"companion", task.value("companion", 0)},
                               {"task", task},
                               {"result", s.task_result},
                               {"seconds", seconds}}));
}

void FakeCompanion::Answer(const std::shared_ptr<Conn>& c, const std::string& payload) {
  auto req = util::ParseOrderedJSON(payload);
  // Unparsable or non-object requests get no response at all.
  if (!req || !req->is_object()) return;
  const std::string op = req->value("op", "");
  OrderedJson out{{"id", (*req)["id"]}, {"ok", true}};
  std::string code;
  FakeScript s;
  {
    std::lock_guard lock(mu_);
    s = script_;
    // A scripted error code takes precedence over everything, even for ops that exist.
    if (auto it = script_.op_errors.find(op); it != script_.op_errors.end()) code = it->second;
    if (code.empty() && op == "spawn") {
      // Ids are drawn under mu_ so concurrent answers never share one: the first spawn gets 1 and
      // the first task gets 100.
      out["info"] = {
          {"id", next_companion_++}, {"name", req->value("name", "")}, {"state", "starting"}};
    } else if (code.empty() && (op == "collect" || op == "follow" || op == "goto" ||
                                op == "attack" || op == "give")) {
      // The task's args are the request minus its id and op fields.
      OrderedJson args = *req;
      args.erase("id");
      args.erase("op");
      out["task"] = {{"id", next_task_++},
                     {"companion", req->value("companion", 0)},
                     {"op", op},
                     {"args", std::move(args)}};
      if (auto t = req->find("timeout"); t != req->end() && t->is_number_integer()) {
        out["task"]["timeout"] = *t;
      }
    }
  }
  static const std::vector<std::string> kOps = {"status", "collect", "follow", "goto",  "attack",
                                                "give",   "stop",    "say",    "spawn", "despawn"};
  // An op that is not in this list and has no scripted error is answered with ok false and code
  // "unknown_op".
  if (code.empty() && std::find(kOps.begin(), kOps.end(), op) == kOps.end()) code = "unknown_op";
  if (!code.empty()) {
    out["ok"] = false;
    out["code"] = code;
  } else if (op == "status") {
    out["companions"] = OrderedJson::array();
  } else if (op == "despawn") {
    out["removed"] = {req->value("companion", 0)};
  } else if (op == "stop") {
    out["stopped"] = OrderedJson::array();
  }
  const bool ends = out.contains("task") && s.task_after.has_value();
  // With finish_first, the calling thread sleeps, then sends the event, then the RESPONSE, so the
  // reply comes task_after late.
  if (ends && s.finish_first) {
    Sleep(*s.task_after);
    SendFinish(c, out["task"], s);
    Write(c, kResponse, util::Dump(out));
    return;
  }
  Write(c, kResponse, util::Dump(out));
  // Announce events follow the RESPONSE and are sent only for successful answers.
  if (s.announce && out.value("ok", false)) {
    if (op == "spawn") {
      Write(c, kEvent, util::Dump(OrderedJson{{"event", "spawned"}, {"info", out["info"]}}));
    } else if (op == "despawn") {
      for (const auto& id : out["removed"]) {
        Write(c, kEvent, util::Dump(OrderedJson{{"event", "removed"}, {"companion", id}}));
      }
    }
  }
  if (!ends) return;
  std::lock_guard lock(mu_);
  // The task is copied into the thread because out dies when this method returns; the thread is
  // joined by the destructor.
  threads_.emplace_back([this, c, task = out["task"], s] {
    Sleep(*s.task_after);
    if (!stop_) SendFinish(c, task, s);
  });
}

void FakeCompanion::Sleep(std::chrono::milliseconds d) {
  // Waits in 5 ms steps so the destructor's stop_ cuts it short.
  for (auto until = std::chrono::steady_clock::now() + d;
       !stop_ && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FakeScript ScriptFromProperties(const fs::path& file) {
  FakeScript s;
  auto doc = bridge::LoadProps(file);
  if (!doc) return s;
  OrderedJson comps = OrderedJson::array();
  for (const std::string& key : doc->Keys()) {
    std::string_view k = key;
    const std::string value = doc->Get(key).value_or("");
    if (k.starts_with("companion.")) {
      // Skips the 10-character "companion." prefix; an id that does not parse becomes 0.
      const int64_t id = util::ParseDecimal(k.substr(10)).value_or(0);
      const size_t comma = value.find(',');
      // Text before the first comma is the name and the rest is the owner, e.g. "scout,owner1";
      // with no comma the whole value is the name and the owner is empty.
      comps.push_back({{"id", id},
                       {"name", value.substr(0, comma)},
                       {"owner", comma == std::string::npos ? "" : value.substr(comma + 1)},
                       {"dim", "minecraft:overworld"},
                       {"x", 0},
                       {"y", 64},
                       {"z", 0},
                       {"health", 20},
                       {"maxHealth", 20},
                       {"state", "idle"}});
    }
  }
  if (!comps.empty()) s.welcome["companions"] = std::move(comps);
  if (auto t = doc->Get("taskSeconds")) {
    // "1.5" gives 1500 ms; text that strtod cannot read gives 0 ms, which still sets task_after,
    // so tasks end at once.
    const double secs = std::strtod(std::string(util::TrimSpace(*t)).c_str(), nullptr);
    s.task_after = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
  }
  if (auto r = doc->Get("taskResult")) s.task_result = std::string(util::TrimSpace(*r));
  // Unlike the enabled check, these flags match only the exact lower-case "true".
  if (auto f = doc->Get("finishFirst")) s.finish_first = util::TrimSpace(*f) == "true";
  if (auto a = doc->Get("announce")) s.announce = util::TrimSpace(*a) == "true";
  return s;
}

bool FakeCompanion::Send(uint8_t type, const std::string& payload) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    // control_ is copied under the lock and written outside it, because Write takes mu_ through
    // Record.
    c = control_;
  }
  return c && Write(c, type, payload);
}

bool FakeCompanion::SendEvent(const OrderedJson& event) { return Send(kEvent, util::Dump(event)); }
bool FakeCompanion::SendStatus(const OrderedJson& status) {
  return Send(kStatus, util::Dump(status));
}

bool FakeCompanion::End(const std::string& reason) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(mu_);
    c = control_;
  }
  if (!c) return false;
  const bool sent = Write(c, kEnd, reason);
  // The connection is shut down even when the END write failed.
  c->Close();
  return sent;
}

int FakeCompanion::ReleaseResponses() {
  std::vector<std::pair<std::shared_ptr<Conn>, std::string>> held;
  {
    std::lock_guard lock(mu_);
    // Answered outside mu_ because Answer locks mu_ itself.
    held.swap(held_);
  }
  for (const auto& [c, payload] : held) Answer(c, payload);
  return static_cast<int>(held.size());
}

void FakeCompanion::Drop() {
  std::lock_guard lock(mu_);
  // Only shuts the socket down; control_ is cleared once its Serve thread ends, so HasControl can
  // stay true for a moment.
  if (control_) control_->Close();
}

}  // namespace th::testsupport
