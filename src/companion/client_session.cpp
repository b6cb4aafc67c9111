// One connection attempt and, when the greeting succeeds, the life of the link: the
// ping ticker on the client's thread and the frame reader on a thread of its own.
#include <fmt/format.h>

#include <cstring>

#include "companion/client.h"
#include "companion/client_text.h"
#include "companion/config.h"
#include "companion/frames.h"
#include "companion/jar.h"
#include "platform/local_conn.h"
#include "util/link_end.h"
#include "util/thread_start.h"

namespace th::companion {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Fixed limits of the link, not options: they bound what a stuck peer can cost.
constexpr seconds kDialLimit{3};
constexpr seconds kWriteLimit{3};
// Bounds the whole wait for the mod's answer to HELLO. Handshake sets this read deadline once,
// before its loop, so skipped unknown frames do not extend it.
constexpr seconds kHandshakeLimit{6};
// Used only for the END frame sent on the way out. In both places the connection is closed right
// after that send, so a peer that does not read the frame costs at most this long.
constexpr seconds kEndLimit{1};
// PONGs older than this (or from the future) are not a round trip.
constexpr auto kMaxRTT = std::chrono::seconds(60);

// Prepends `head` to the cause's message and hands the cause itself to Error::Wrap along with the
// new text.
Error Wrapped(std::string_view head, const Error& cause) {
  return Error::Wrap(std::string(head) + cause.message(), cause);
}

// The wall-clock time in nanoseconds since the epoch, as 8 bytes with the lowest byte first (byte
// i holds bits 8i to 8i+7). ReadLoop reads a PONG's 8 bytes the same way and subtracts them from
// its own clock.
std::string PingPayload() {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i)
    out[i] = static_cast<char>((static_cast<uint64_t>(ns) >> (8 * i)) & 0xFF);
  return out;
}

// Reverses PingPayload's byte order by walking from byte 7 down to byte 0, so byte 0 ends up as
// the lowest 8 bits. It reads 8 bytes; its only caller first checks that the payload is exactly 8
// bytes long.
int64_t ReadI64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return static_cast<int64_t>(v);
}

// What the reader thread hands to the ticker.
struct ReaderResult {
  std::mutex mu;
  // This is condition_variable_any because Stream waits on it with a stop_token, an overload only
  // this variant offers.
  std::condition_variable_any cv;
  // Set once, by the reader thread, when ReadLoop returns. The thread sets it and notifies while
  // holding `mu`, and Stream tests it in its wait predicate, so the wake-up cannot be missed.
  std::optional<Error> err;
};

}  // namespace

// A read buffer of 4096 bytes over one connection.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<platform::LocalConn> conn) : conn_(std::move(conn)) {}
  // Handshake and then ReadLoop use the same reader object, so any bytes already buffered past the
  // WELCOME frame are still there for the read loop.
  Result<Frame> Next() {
    return ReadFrame([this](char* out, size_t n) { return Fill(out, n); });
  }

 private:
  // Copies at most n buffered bytes and reads from the connection again only when every buffered
  // byte has been handed out. It may return fewer than n bytes. A read of 0 bytes is passed on as
  // 0 and leaves pos_ and len_ unchanged.
  Result<size_t> Fill(char* out, size_t n) {
    if (pos_ == len_) {
      auto got = conn_->Read(buf_, sizeof buf_);
      if (!got) return got.error();
      if (*got == 0) return size_t{0};
      pos_ = 0;
      len_ = *got;
    }
    const size_t k = std::min(n, len_ - pos_);
    std::memcpy(out, buf_ + pos_, k);
    pos_ += k;
    return k;
  }

  std::shared_ptr<platform::LocalConn> conn_;
  char buf_[4096];
  // The buffer is empty whenever pos_ equals len_. Both start at 0, so the first Fill reads from
  // the connection.
  size_t pos_ = 0, len_ = 0;
};

// write_mu_ keeps frames whole when Request, the ping ticker and the closing END send at the same
// time. The write deadline (for example now + 3 s for a 3 s limit) is set under the same lock, so
// it applies to this frame's write.
Status Client::Send(const Conn& conn, uint8_t type, std::string_view payload, Millis limit) {
  std::lock_guard lock(write_mu_);
  conn->SetWriteDeadline(Clock::now() + limit);
  return WriteFrame([&conn](std::string_view bytes) { return conn->Write(bytes); }, type, payload);
}

// The insert reports whether the type is new to unknown_, so only the first frame of each type is
// logged. The logging happens after mu_ is released.
void Client::NoteUnknown(uint8_t type) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = unknown_.insert(type).second;
  }
  if (first) Log(fmt::format("伙伴模组发来了不认识的帧类型 0x{:02x}，忽略", type));
}

// Returns false with the error when no link was made (config, dial, port check or handshake
// failed). Returns true with the end reason once a link has been live, so the caller can tell a
// failed attempt from a link that ended.
Client::Session Client::RunSession() {
  auto cfg = ReadConfig(opt_.Dir);
  if (!cfg) return {false, ConfigErrorOf(Wrapped("读伙伴模组的配置失败：", cfg.error()))};
  if (std::string problem = cfg->Problem(); !problem.empty()) {
    return {false, ConfigErrorOf(Error("伙伴模组的配置不能用：" + problem))};
  }
  const int port = cfg->Port;
  const std::string addr = fmt::format("127.0.0.1:{}", port);
  // opt_.Dial replaces the platform dial when it is set. In both cases connecting_'s token is
  // passed in.
  auto dialed = opt_.Dial ? opt_.Dial(port, connecting_.get_token())
                          : platform::LocalConn::Dial(port, Clock::now() + kDialLimit,
                                                      connecting_.get_token());
  if (!dialed) return {false, Wrapped(fmt::format("连不上伙伴模组（{}）：", addr), dialed.error())};
  const Conn conn = *dialed;
  {
    std::lock_guard lock(mu_);
    // making_ holds the connection from the dial until the session ends, covering the handshake
    // before it also becomes live_.
    making_ = conn;
    state_.Addr = addr;
  }
  // Its destructor runs on every return from this point on. It closes the connection and clears
  // making_ only if making_ still points at this connection, so a different connection stored
  // there is left alone.
  struct Forget {
    Client* c;
    Conn conn;
    ~Forget() {
      conn->Close();
      std::lock_guard lock(c->mu_);
      if (c->making_ == conn) c->making_.reset();
    }
  } forget{this, conn};
  // Checked only after making_ is set. A stop requested before this point is seen here, so no
  // HELLO is sent.
  if (stop_.stop_requested()) return {false, Error("已停止")};
  // The token goes only to a listener of the server itself.
  if (opt_.CheckPort) {
    // Runs before Handshake because HELLO carries the token. A refused port returns before
    // anything is written.
    if (Status s = opt_.CheckPort(port); !s) return {false, s.error()};
  }

  FrameReader reader(conn);
  auto welcome = Handshake(conn, reader, cfg->Token);
  if (!welcome) return {false, welcome.error()};
  {
    std::lock_guard lock(mu_);
    // Sets live_, the welcome, the connect count and the phase under one lock, so a reader of
    // state_ never sees the link live with the old error.
    live_ = conn;
    state_.welcome = *welcome;
    ++state_.Connects;
    state_.Busy = false;
    state_.LastError.clear();
    SetPhase(Phase::kLive);
  }
  Log(fmt::format("已连上伙伴模组（{}，模组 {}，PlayerEngine {}，现有 {} 个伙伴）", addr,
                  welcome->mod, welcome->playerEngine, welcome->companions.size()));
  if (opt_.OnWelcome) opt_.OnWelcome(*welcome);

  std::optional<Error> ended = Stream(conn, reader);

  // Swapping the whole map out under mu_ clears live_ and takes every waiter in one step. A
  // Request made afterwards finds live_ empty and fails at once, and each waiter taken here is
  // told through Lose outside the lock.
  std::map<int64_t, std::shared_ptr<Waiter>> waiting;
  {
    std::lock_guard lock(mu_);
    live_.reset();
    waiting.swap(waiters_);
  }
  // ended is empty only when Stream stopped on stop_. In that case the waiters get "连接已关闭", the
  // session returns "已停止", and OnDown is not called.
  const Error cause = ended ? *ended : Error("连接已关闭");
  for (auto& [id, w] : waiting) w->Lose(cause);
  if (ended && opt_.OnDown) opt_.OnDown(*ended);
  return {true, ended ? *ended : Error("已停止")};
}

// Sends HELLO, then reads frames until a WELCOME, ERROR or END arrives. Frames of any other type
// are noted and skipped under the same deadline.
Result<Welcome> Client::Handshake(const Conn& conn, FrameReader& reader, const std::string& token) {
  auto hello = HelloPayload(kProtocol, token, opt_.Name);
  if (!hello) return ConfigErrorOf(hello.error());
  if (Status s = Send(conn, kHello, *hello, kWriteLimit); !s)
    return Wrapped("握手失败：", s.error());
  conn->SetReadDeadline(Clock::now() + kHandshakeLimit);
  for (;;) {
    auto f = reader.Next();
    if (!f) return Wrapped("握手失败：", f.error());
    switch (f->type) {
      case kWelcome: {
        auto parts = ParseWelcome(f->payload);
        if (!parts) return errFatal(Wrapped("伙伴模组的欢迎信息不对：", parts.error()));
        // On a protocol mismatch, the mod is told why in an END frame. The send's result is
        // ignored, and the returned error is wrapped in errFatal.
        if (parts->protocol != kProtocol) {
          (void)Send(
              conn, kEnd,
              fmt::format("Tarnhold 只支持协议 1–{}，模组选的是 {}", kProtocol, parts->protocol),
              kEndLimit);
          // Reinstalling from the tab helps only when this build carries the mod.
          return errFatal(Errorf(
              "伙伴模组用的是协议 {}，这个 Tarnhold 只支持协议 1–{}：{}", parts->protocol,
              kProtocol,
              jar::InBuild()
                  ? "请把 Tarnhold 和伙伴模组都更新到最新版（在「伙伴」标签里重新安装伙伴模组）"
                  : "这个版本的 Tarnhold 没有带伙伴模组，请换成和这个 Tarnhold "
                    "同一次构建的伙伴模组，"
                    "或者把服务器 mods 文件夹里的伙伴模组拿掉"));
        }
        auto w = DecodeWelcome(parts->json);
        if (!w) {
          (void)Send(conn, kEnd, "WELCOME 不是合法的 JSON", kEndLimit);
          return errFatal(Wrapped("伙伴模组的欢迎信息读不懂：", w.error()));
        }
        // A protocol of 0 in the JSON is replaced by kProtocol, the value that the framed protocol
        // in `parts` was just checked to equal.
        if (w->protocol == 0) w->protocol = kProtocol;
        return w;
      }
      case kError: {
        Error refused = ModErrorOf(f->payload);
        // Codes 2 and 4 are wrapped in errFatal; every other code is returned as it is.
        const int code = refused.DetailOf<ModError>()->Code;
        if (code == 2 || code == 4) return errFatal(refused);
        return refused;
      }
      case kEnd:
        return EndErrorOf(CleanModText(f->payload));
      default:
        NoteUnknown(f->type);
    }
  }
}

// Runs ReadLoop on a thread of its own while this thread sends a PING every opt_.timings.ping. It
// stops when the reader ends, stop_ is requested or a ping cannot be written, then joins the
// reader. Returns the end reason, or nullopt after a stop.
std::optional<Error> Client::Stream(const Conn& conn, FrameReader& reader) {
  auto result = std::make_shared<ReaderResult>();
  // The thread holds `reader` by reference, and the join at the end of this function keeps that
  // reference valid until ReadLoop has returned.
  auto reading = util::StartThread([this, conn, &reader, result] {
    Error err = ReadLoop(conn, reader);
    std::lock_guard lock(result->mu);
    result->err = std::move(err);
    result->cv.notify_all();
  });
  if (!reading) {
    // When the reader thread cannot start, the connection is closed here and the start error is
    // the end reason.
    conn->Close();
    return Wrapped("读不了伙伴模组发来的消息：", reading.error());
  }
  std::optional<Error> ended;
  SteadyTime next = Clock::now() + opt_.timings.ping;
  for (;;) {
    {
      std::unique_lock lock(result->mu);
      // Wakes when the reader has finished, when stop_ is requested, or when the next ping is due,
      // whichever comes first.
      result->cv.wait_until(lock, stop_.get_token(), next, [&] { return result->err.has_value(); });
      if (result->err) {
        ended = *result->err;
        break;
      }
    }
    // On a stop, the mod gets the stored stop reason in an END frame, and the connection is closed
    // before the join below waits for the reader.
    if (stop_.stop_requested()) {
      std::string reason;
      {
        std::lock_guard lock(mu_);
        reason = stop_reason_;
      }
      (void)Send(conn, kEnd, reason, kEndLimit);
      conn->Close();
      break;
    }
    // Covers a wake-up before the ping is due; the loop simply waits again.
    if (Clock::now() < next) continue;
    if (Status s = Send(conn, kPing, PingPayload(), kWriteLimit); !s) {
      // After a failed ping write, the reason comes from util::ReasonAfterWriteFailure. It is
      // given the reader's result, the write error, whether that error was a deadline, and
      // readIdle.
      ended = util::ReasonAfterWriteFailure(result->mu, result->cv, result->err, s.error(),
                                            s.error().Is(platform::ErrConnDeadline),
                                            opt_.timings.readIdle, stop_.get_token());
      conn->Close();
      break;
    }
    // The next ping is timed from the previous slot, so pings keep their rhythm, and the max with
    // now stops a run of catch-up pings after a late send. For example, with a 5 s ping, a slot at
    // 10 s and now at 16 s, the next slot is 16 s, not 15 s.
    next = std::max(next + opt_.timings.ping, Clock::now());
  }
  reading->join();
  return ended;
}

// Every frame resets the idle deadline, so any frame, not only a PONG, counts as a sign of life.
// The loop returns only with the reason the link ended.
Error Client::ReadLoop(const Conn& conn, FrameReader& reader) {
  for (;;) {
    conn->SetReadDeadline(Clock::now() + opt_.timings.readIdle);
    auto f = reader.Next();
    if (!f) {
      const Error& e = f.error();
      if (e.Is(platform::ErrConnDeadline)) {
        return Errorf("心跳超时：{} 没收到伙伴模组的数据",
                      GoDuration(opt_.timings.readIdle, std::chrono::seconds(1)));
      }
      if (e.Is(ErrEOF)) return Error("伙伴模组关闭了连接");
      return Wrapped("连接断开：", e);
    }
    switch (f->type) {
      case kError:
        return ModErrorOf(f->payload);
      case kResponse:
        // Runs on this reader thread: a matching waiter gets its answer from here.
        OnResponse(f->payload);
        break;
      case kEvent: {
        auto ev = DecodeEvent(f->payload);
        // Events that fail to decode or have an empty name are dropped.
        if (ev && !ev->event.empty() && opt_.OnEvent) opt_.OnEvent(*ev);
        break;
      }
      case kPong: {
        if (f->payload.size() != 8) break;
        const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        int64_t rtt = 0;
        // If the subtraction would overflow, the PONG is ignored.
        if (__builtin_sub_overflow(now, ReadI64(f->payload), &rtt)) break;
        // Only round trips from 0 up to (but not including) 60 s are stored; any other value
        // leaves the previous RTTMs. For example, 2345678 ns becomes 2345 µs, then 2.345 ms,
        // because the microseconds are truncated first.
        if (rtt >= 0 && rtt < std::chrono::nanoseconds(kMaxRTT).count()) {
          std::lock_guard lock(mu_);
          state_.RTTMs = static_cast<double>(rtt / 1000) / 1000.0;
        }
        break;
      }
      case kStatus: {
        auto st = DecodeStatus(f->payload);
        if (st && opt_.OnStatus) opt_.OnStatus(*st);
        break;
      }
      case kEnd:
        return EndErrorOf(CleanModText(f->payload));
      default:
        NoteUnknown(f->type);
    }
  }
}

}  // namespace th::companion
