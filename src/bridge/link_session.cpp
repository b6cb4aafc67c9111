// One connection attempt of the audio link: configuration, dial, greeting, and while
// live the writing side on the client's thread and the reading side on a thread of its
// own.
#include <fmt/format.h>

#include <cstring>

#include "bridge/config.h"
#include "bridge/link.h"
#include "platform/local_conn.h"
#include "util/duration_text.h"
#include "util/files.h"
#include "util/link_end.h"
#include "util/thread_start.h"

namespace th::bridge {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Fixed limits of the link, not options: they bound what a stuck peer can cost.
constexpr seconds kDialLimit{3};
constexpr seconds kHelloWriteLimit{2};
constexpr seconds kWelcomeReadLimit{5};
constexpr seconds kEndLimit{1};
// PONGs older than this (or from the future) are no round trip.
constexpr auto kMaxRTT = seconds(60);

const Error ErrBadWelcome = Error::Fixed("桥接模组的欢迎信息不对。");

Error Wrapped(std::string_view head, const Error& cause) {
  return Error::Wrap(std::string(head) + cause.message(), cause);
}

Error BadWelcome(std::string_view detail) {
  return errFatal(Error::Wrap(std::string(ErrBadWelcome.message()) + "：" + std::string(detail),
                              ErrBadWelcome));
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string PingPayload() {
  const auto ns = static_cast<uint64_t>(NowNanos());
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((ns >> (8 * i)) & 0xFF);
  return out;
}

int64_t ReadI64(std::string_view b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[i]);
  return static_cast<int64_t>(v);
}

// An ERROR frame as the link's failure: codes 2 and 4 are no use retrying.
Error Refusal(std::string_view payload) {
  Error e = ModErrorOf(payload);
  const int code = e.DetailOf<ModError>()->Code;
  return code == 2 || code == 4 ? errFatal(e) : e;
}

Status WriteOn(const Conn& conn, uint8_t type, std::string_view payload) {
  return WriteFrame([&conn](std::string_view bytes) { return conn->Write(bytes); }, type, payload);
}

// A read buffer of 4096 bytes over one connection.
class BufferedReader {
 public:
  explicit BufferedReader(Conn conn) : conn_(std::move(conn)) {}
  Result<Frame> Next() {
    return ReadFrame([this](char* out, size_t n) { return Fill(out, n); });
  }

 private:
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

  Conn conn_;
  char buf_[kMaxPayload];
  size_t pos_ = 0, len_ = 0;
};

}  // namespace

Client::Attempt Client::session() {
  auto cfg = ReadConfig(opt_.Dir);
  if (!cfg) {
    if (cfg.error().Is(util::ErrNotExist)) {
      return {false, ConfigErrorOf(
                         Error("没有桥接模组的配置文件 config/tarnhold/duravuravad.properties"))};
    }
    return {false, ConfigErrorOf(Wrapped("读桥接模组的配置失败：", cfg.error()))};
  }
  if (std::string problem = cfg->Problem(); !problem.empty()) {
    return {false, ConfigErrorOf(Error("桥接模组的配置不能用：" + problem))};
  }
  const std::string addr = fmt::format("127.0.0.1:{}", cfg->Port);
  auto dialed = opt_.dial ? opt_.dial(cfg->Port, dialing_.get_token())
                          : platform::LocalConn::Dial(cfg->Port, Clock::now() + kDialLimit,
                                                      dialing_.get_token());
  if (!dialed) return {false, Wrapped(fmt::format("连不上桥接模组（{}）：", addr), dialed.error())};
  const Conn conn = *dialed;
  struct CloseAtEnd {
    Conn conn;
    ~CloseAtEnd() { conn->Close(); }
  } close_at_end{conn};
  // The token goes only to a listener of the server itself.
  if (opt_.CheckPort) {
    if (Status s = opt_.CheckPort(cfg->Port); !s) return {false, s.error()};
  }
  {
    std::lock_guard lock(mu_);
    making_ = conn;
    state_.Addr = addr;
  }
  if (stop_.stop_requested()) {
    std::lock_guard lock(mu_);
    making_.reset();
    return {false, Error("已停止")};
  }
  auto welcome = handshake(conn, cfg->Token);
  {
    std::lock_guard lock(mu_);
    making_.reset();
  }
  if (!welcome) return {false, welcome.error()};

  drop(false);  // what waited for the link is too old to play
  {
    std::lock_guard lock(mu_);
    state_.ModVersion = welcome->modVersion;
    state_.Status = LinkStatus{.Listeners = welcome->listeners};
    ++state_.Connects;
    state_.Busy = false;
  }
  // A connection nobody reads is not live: the attempt fails like any other and is
  // tried again.
  Result<std::thread> reader = startReader(conn);
  if (!reader) return {false, Wrapped("没能开始读桥接模组发来的数据：", reader.error())};
  ever_live_.store(true);
  setPhase(kLive, "");
  log(fmt::format("已连上桥接模组（{}，模组 {}），当前听众 {} 位", addr, welcome->modVersion,
                  welcome->listeners));
  std::optional<Error> ended = stream(conn, std::move(*reader));
  return {true, ended ? *ended : Error("已停止")};
}

Result<Welcome> Client::handshake(const Conn& conn, const std::string& token) {
  if (token.size() > kMaxTokenBytes) return errFatal(Error("令牌不能超过 255 字节"));
  if (3 + token.size() + opt_.Name.size() > kMaxPayload) return errFatal(Error("广播者名字太长"));
  conn->SetWriteDeadline(Clock::now() + kHelloWriteLimit);
  if (Status s = WriteOn(conn, kHello, HelloPayload(token, opt_.Name)); !s)
    return Wrapped("握手失败：", s.error());
  conn->SetReadDeadline(Clock::now() + kWelcomeReadLimit);
  // Unbuffered: nothing after the answer may be read before the stream's reader runs.
  auto f = ReadFrame([&conn](char* out, size_t n) { return conn->Read(out, n); });
  if (!f) return Wrapped("握手失败：", f.error());
  switch (f->type) {
    case kWelcome: {
      auto w = ParseWelcome(f->payload);
      if (!w) return BadWelcome(w.error().message());
      if (w->protocol != kProtocol || w->sampleRate != kSampleRate ||
          w->frameSamples != kFrameSamples || w->channels != kChannels) {
        return BadWelcome(
            fmt::format("协议 {}、{} Hz、每帧 {} 个采样、{} 声道（Tarnhold 要的是协议 {}、{} "
                        "Hz、{} 个采样、单声道）",
                        w->protocol, w->sampleRate, w->frameSamples, w->channels, kProtocol,
                        kSampleRate, kFrameSamples));
      }
      return w;
    }
    case kError:
      return Refusal(f->payload);
    default:
      return BadWelcome(fmt::format("收到意外的帧类型 0x{:02x}", f->type));
  }
}

Result<std::thread> Client::startReader(const Conn& conn) {
  {
    std::lock_guard lock(queue_mu_);
    reader_result_.reset();
  }
  return util::StartThread([this, conn] {
    Error err = readLoop(conn);
    {
      std::lock_guard lock(queue_mu_);
      reader_result_ = std::move(err);
    }
    queue_cv_.notify_all();
  });
}

// A write that fails ends the stream with the END or ERROR the mod sent before it went
// (util/link_end.h): what the user reads, and whether a refusal ends the link for good,
// must not depend on whether the reader or the writer noticed first. A mod that went
// without a word leaves the write's failure.
Error Client::afterWriteFailure(const Error& write_err) {
  return util::ReasonAfterWriteFailure(
      queue_mu_, queue_cv_, reader_result_, write_err, write_err.Is(platform::ErrConnDeadline),
      opt_.readIdle, stop_.get_token(), [](const Error& reason) {
        return reason.DetailOf<EndError>() != nullptr || reason.DetailOf<ModError>() != nullptr;
      });
}

std::optional<Error> Client::stream(const Conn& conn, std::thread reader) {
  std::optional<Error> ended;
  uint32_t seq = 0;
  SteadyTime next_ping = Clock::now() + opt_.pingEvery;
  for (;;) {
    std::optional<std::vector<int16_t>> block;
    {
      std::unique_lock lock(queue_mu_);
      queue_cv_.wait_until(lock, stop_.get_token(), next_ping,
                           [&] { return !queue_.empty() || reader_result_.has_value(); });
      if (stop_.stop_requested()) {
        // handled below, outside the queue lock
      } else if (reader_result_) {
        ended = *reader_result_;
        break;
      } else if (!queue_.empty()) {
        block = std::move(queue_.front());
        queue_.pop_front();
      }
    }
    if (stop_.stop_requested()) {
      std::string reason;
      {
        std::lock_guard lock(mu_);
        reason = stop_reason_;
      }
      conn->SetWriteDeadline(Clock::now() + kEndLimit);
      (void)WriteOn(conn, kEnd, reason);  // best effort
      break;
    }
    if (block) {
      conn->SetWriteDeadline(Clock::now() + opt_.writeIdle);
      if (Status s = WriteOn(conn, kPCM, PCMPayload(seq, *block)); !s) {
        ended = afterWriteFailure(s.error());
        break;
      }
      ++seq;
      std::lock_guard lock(mu_);
      ++state_.Sent;
      continue;
    }
    if (Clock::now() >= next_ping) {
      conn->SetWriteDeadline(Clock::now() + opt_.writeIdle);
      if (Status s = WriteOn(conn, kPing, PingPayload()); !s) {
        ended = afterWriteFailure(s.error());
        break;
      }
      next_ping = std::max(next_ping + opt_.pingEvery, Clock::now());
    }
  }
  conn->Close();
  reader.join();
  return ended;
}

Error Client::readLoop(const Conn& conn) {
  BufferedReader reader(conn);
  for (;;) {
    conn->SetReadDeadline(Clock::now() + opt_.readIdle);
    auto f = reader.Next();
    if (!f) {
      const Error& e = f.error();
      if (e.Is(platform::ErrConnDeadline)) {
        return Errorf("心跳超时：{} 没收到桥接模组的数据",
                      util::GoDuration(opt_.readIdle, seconds(1)));
      }
      if (e.Is(ErrEOF)) return Error("桥接模组关闭了连接");
      return Wrapped("连接断开：", e);
    }
    switch (f->type) {
      case kError:
        return Refusal(f->payload);
      case kPong: {
        if (f->payload.size() != 8) break;
        int64_t rtt = 0;
        if (__builtin_sub_overflow(NowNanos(), ReadI64(f->payload), &rtt)) break;
        if (rtt >= 0 && rtt < std::chrono::nanoseconds(kMaxRTT).count()) {
          std::lock_guard lock(mu_);
          state_.RTTMs = static_cast<double>(rtt / 1000) / 1000.0;
        }
        break;
      }
      case kStatus: {
        auto st = ParseStatus(f->payload);
        if (!st) break;
        std::lock_guard lock(mu_);
        state_.Status = *st;
        break;
      }
      case kEnd:
        return EndErrorOf(CleanModText(f->payload));
      default:
        break;  // the program never answers a PING, and ignores what it does not know
    }
  }
}

}  // namespace th::bridge
