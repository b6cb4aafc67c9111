/*
 * Turns the mod protocol's messages into bytes and back: little-endian integer helpers, whole
 * frames built in one buffer, reads that take the 4-byte header and then exactly the declared
 * payload, builders and parsers of the payloads, and error constructors that attach a typed
 * detail. A read tells a clean close from one inside a frame through the two end errors its caller
 * supplies; ReadFrame passes ErrEOF and ErrUnexpectedEOF. Text from the mod passes through
 * CleanModText before it reaches a message.
 */
#include "bridge/frames.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "util/text.h"

namespace th::bridge {

const Error ErrEOF = Error::Fixed("对方关闭了连接");
const Error ErrUnexpectedEOF = Error::Fixed("一帧没收完，对方就关闭了连接");

namespace {

void PutU16(std::string* out, unsigned v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Read through unsigned char so a byte of 0x80 or more does not sign-extend. None of these check
// bounds; callers check the size first. Bytes 0x80 0xBB read by U16 give 0xBB80 = 48000.
unsigned U8(std::string_view s, size_t at) { return static_cast<unsigned char>(s[at]); }
unsigned U16(std::string_view s, size_t at) { return U8(s, at) | (U8(s, at + 1) << 8); }
uint32_t U32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(U16(s, at)) | (static_cast<uint32_t>(U16(s, at + 2)) << 16);
}

// Fills `n` bytes; `*got` says how many arrived before an end or an error.
Status ReadFull(const ReadFunc& read, char* buf, size_t n, size_t* got, const Error& eof) {
  *got = 0;
  // A read may return fewer bytes than asked, so this loops; a zero-byte read is the stream's end
  // and gives eof, with *got telling how far it came.
  while (*got < n) {
    auto r = read(buf + *got, n - *got);
    if (!r) return r.error();
    if (*r == 0) return eof;
    *got += *r;
  }
  return Ok();
}

Error WithDetailOf(const Error& err, std::shared_ptr<const ErrorDetail> detail) {
  Error e = Error::Wrap(err.message(), err);
  e.WithDetail(std::move(detail));
  return e;
}

}  // namespace

Status WriteFrameUpTo(const WriteFunc& write, uint8_t type, std::string_view payload, size_t max) {
  if (payload.size() > max) return Errorf("帧太长：{} 字节，最多 {}", payload.size(), max);
  // Header and payload share one buffer so write receives the whole frame in a single call: type,
  // a reserved 0, then the length low byte first.
  std::string buf;
  buf.reserve(kHeaderSize + payload.size());
  buf.push_back(static_cast<char>(type));
  buf.push_back('\0');
  PutU16(&buf, static_cast<unsigned>(payload.size()));
  buf.append(payload);
  return write(buf);
}

Result<Frame> ReadFrameUpTo(const ReadFunc& read, size_t max, const Error& eof,
                            const Error& unexpected_eof) {
  char head[kHeaderSize];
  size_t got = 0;
  if (Status s = ReadFull(read, head, sizeof head, &got, eof); !s) {
    // No header bytes before the end is a clean close; one to three bytes is a frame cut short.
    if (s.error().Is(eof) && got > 0) return unexpected_eof;
    return s.error();
  }
  const std::string_view h(head, sizeof head);
  // Byte 1 is reserved and never read. The length is checked before any allocation, so a declared
  // 65535 with max 4096 allocates nothing.
  const size_t length = U16(h, 2);
  if (length > max) return Errorf("帧太长：{} 字节，最多 {}", length, max);
  Frame f{.type = static_cast<uint8_t>(U8(h, 0))};
  f.payload.resize(length);
  // Once the header has arrived, any end is unexpected. A length of 0 reads nothing and gives an
  // empty payload.
  if (Status s = ReadFull(read, f.payload.data(), length, &got, eof); !s) {
    return s.error().Is(eof) ? unexpected_eof : s.error();
  }
  return f;
}

Status WriteFrame(const WriteFunc& write, uint8_t type, std::string_view payload) {
  return WriteFrameUpTo(write, type, payload, kMaxPayload);
}

Result<Frame> ReadFrame(const ReadFunc& read) {
  return ReadFrameUpTo(read, kMaxPayload, ErrEOF, ErrUnexpectedEOF);
}

std::string HelloPayload(std::string_view token, std::string_view name) {
  std::string out;
  // Protocol in 2 bytes, the token's length in 1 byte (its low 8 bits only), the token, then the
  // name filling the rest without a terminator: a 32-byte token and a 10-byte name give 45 bytes.
  out.reserve(3 + token.size() + name.size());
  PutU16(&out, kProtocol);
  out.push_back(static_cast<char>(token.size()));
  out.append(token);
  out.append(name);
  return out;
}

Result<Welcome> ParseWelcome(std::string_view p) {
  // Offsets: protocol 0–1, sample rate 2–5, frame samples 6–7, channels 8, listeners 9–10, version
  // text from 11. A sample rate above 0x7FFFFFFF becomes -1 rather than a wrapped negative value.
  if (p.size() < 11) return Errorf("WELCOME 太短：{} 字节", p.size());
  return Welcome{.protocol = static_cast<int>(U16(p, 0)),
                 .sampleRate = static_cast<int>(U32(p, 2) > 0x7FFFFFFF ? -1 : U32(p, 2)),
                 .frameSamples = static_cast<int>(U16(p, 6)),
                 .channels = static_cast<int>(U8(p, 8)),
                 .listeners = static_cast<int>(U16(p, 9)),
                 .modVersion = CleanModText(p.substr(11))};
}

Result<LinkStatus> ParseStatus(std::string_view p) {
  if (p.size() < 25) return Errorf("STATUS 太短：{} 字节", p.size());
  return LinkStatus{.Listeners = static_cast<int>(U16(p, 0)),
                    .Buffered = static_cast<int>(U16(p, 2)),
                    .Source = static_cast<int>(U8(p, 4)),
                    .Received = U32(p, 5),
                    .Played = U32(p, 9),
                    .Sent = U32(p, 13),
                    .Dropped = U32(p, 17),
                    .Underruns = U32(p, 21)};
}

OrderedJson ToJson(const LinkStatus& s) {
  return OrderedJson{{"listeners", s.Listeners}, {"buffered", s.Buffered},  {"source", s.Source},
                     {"received", s.Received},   {"played", s.Played},      {"sent", s.Sent},
                     {"dropped", s.Dropped},     {"underruns", s.Underruns}};
}

std::string PCMPayload(uint32_t seq, std::span<const int16_t> samples) {
  std::string out;
  out.reserve(kPCMPayload);
  PutU32(&out, seq);
  const size_t n = std::min(samples.size(), static_cast<size_t>(kFrameSamples));
  // Samples go out as their 16-bit two's-complement bits, so -1 becomes 0xFFFF. With 480 samples
  // the payload is 4 + 960 bytes, then 960 zero bytes.
  for (size_t i = 0; i < n; ++i) PutU16(&out, static_cast<uint16_t>(samples[i]));
  out.resize(kPCMPayload, '\0');
  return out;
}

std::string CleanModText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxModText * 4));
  size_t kept = 0;
  // The limit counts characters kept, not bytes: dropped control characters do not count, while an
  // undecodable position becomes U+FFFD and does.
  for (size_t i = 0; i < text.size() && kept < kMaxModText;) {
    char32_t r = 0;
    size_t len = 1;
    if (!util::DecodeRune(text, i, &r, &len)) r = U'\uFFFD';
    i += len;
    if (util::IsControlRune(r)) continue;
    util::AppendRune(&out, r);
    ++kept;
  }
  return out;
}

std::string_view ModErrorLabel(int code) {
  switch (code) {
    case 1:
      return "令牌不对";
    case 2:
      return "协议版本不支持";
    case 3:
      return "已经有一个广播连接";
    case 4:
      return "协议错误";
    case 5:
      return "音乐共享已关闭";
    default:
      return "未知错误";
  }
}

Error ModErrorOf(int code, std::string msg) {
  // The ModError detail lets a caller read the code back with DetailOf instead of parsing the
  // text.
  auto d = std::make_shared<ModError>();
  d->Code = code;
  d->Msg = std::move(msg);
  std::string text = fmt::format("桥接模组拒绝了连接：错误码 {}（{}）", code, ModErrorLabel(code));
  if (!d->Msg.empty()) text += "：" + d->Msg;
  Error e(std::move(text));
  e.WithDetail(std::move(d));
  return e;
}

Error ModErrorOf(std::string_view payload) {
  if (payload.size() < 2) return ModErrorOf(0, "");
  return ModErrorOf(static_cast<int>(U16(payload, 0)), CleanModText(payload.substr(2)));
}

Error EndErrorOf(std::string reason) {
  auto d = std::make_shared<EndError>();
  d->Reason = std::move(reason);
  Error e(d->Reason.empty() ? "桥接模组结束了连接" : "桥接模组结束了连接：" + d->Reason);
  e.WithDetail(std::move(d));
  return e;
}

Error ConfigErrorOf(const Error& err) { return WithDetailOf(err, std::make_shared<ConfigError>()); }

Error errFatal(const Error& err) { return WithDetailOf(err, std::make_shared<FatalError>()); }

}  // namespace th::bridge
