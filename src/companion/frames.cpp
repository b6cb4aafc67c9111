#include "companion/frames.h"

#include <fmt/format.h>

#include <memory>

#include "util/text.h"

namespace th::companion {

const Error ErrEOF = Error::Fixed("对方关闭了连接");
const Error ErrUnexpectedEOF = Error::Fixed("一帧没收完，对方就关闭了连接");

namespace {

void PutU16(std::string* out, unsigned v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

unsigned GetU16(std::string_view s) {
  return static_cast<unsigned char>(s[0]) |
         (static_cast<unsigned>(static_cast<unsigned char>(s[1])) << 8);
}

// Fills `n` bytes; `*got` says how many arrived before an end or an error.
Status ReadFull(const ReadFunc& read, char* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    auto r = read(buf + *got, n - *got);
    if (!r) return r.error();
    if (*r == 0) return ErrEOF;
    *got += *r;
  }
  return Ok();
}

}  // namespace

Status WriteFrame(const WriteFunc& write, uint8_t type, std::string_view payload) {
  if (payload.size() > kMaxPayload) {
    return Errorf("帧太长：{} 字节，最多 {}", payload.size(), kMaxPayload);
  }
  std::string buf;
  buf.reserve(kFrameHeader + payload.size());
  buf.push_back(static_cast<char>(type));
  buf.push_back('\0');
  PutU16(&buf, static_cast<unsigned>(payload.size()));
  buf.append(payload);
  return write(buf);
}

Result<Frame> ReadFrame(const ReadFunc& read) {
  char head[kFrameHeader];
  size_t got = 0;
  if (Status s = ReadFull(read, head, sizeof head, &got); !s) {
    if (s.error().Is(ErrEOF) && got > 0) return ErrUnexpectedEOF;
    return s.error();
  }
  Frame f{.type = static_cast<uint8_t>(head[0])};
  f.payload.resize(GetU16(std::string_view(head + 2, 2)));
  if (Status s = ReadFull(read, f.payload.data(), f.payload.size(), &got); !s) {
    return s.error().Is(ErrEOF) ? ErrUnexpectedEOF : s.error();
  }
  return f;
}

bool TokenUsable(std::string_view token) {
  bool visible = token.size() >= kMinToken && token.size() <= kMaxToken;
  for (char c : token) visible = visible && c >= 33 && c <= 126;
  return visible;
}

Result<std::string> HelloPayload(int protocol, std::string_view token, std::string_view name) {
  if (!TokenUsable(token))
    return Errorf("令牌要是 {}–{} 个可见的 ASCII 字符", kMinToken, kMaxToken);
  if (protocol < 0 || protocol > 0xFFFF) return Errorf("协议版本不对：{}", protocol);
  if (3 + token.size() + name.size() > kMaxPayload) return Error("客户端名字太长");
  std::string out;
  PutU16(&out, static_cast<unsigned>(protocol));
  out.push_back(static_cast<char>(token.size()));
  out.append(token);
  out.append(name);
  return out;
}

Result<WelcomeParts> ParseWelcome(std::string_view payload) {
  if (payload.size() < 2) return Errorf("WELCOME 太短：{} 字节", payload.size());
  return WelcomeParts{.protocol = static_cast<int>(GetU16(payload)), .json = payload.substr(2)};
}

std::string CleanModText(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxModText * 4));
  size_t kept = 0;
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

std::string_view ModErrorName(int code) {
  switch (code) {
    case 1:
      return "令牌不对";
    case 2:
      return "协议版本不支持";
    case 3:
      return "已经有一个控制连接";
    case 4:
      return "协议错误";
    case 5:
      return "控制端口正在关闭";
    default:
      return "未知错误";
  }
}

std::string ModError::Text() const {
  std::string head = fmt::format("伙伴模组拒绝了连接：错误码 {}（{}）", Code, ModErrorName(Code));
  return Msg.empty() ? head : head + "：" + Msg;
}

Error ModErrorOf(int code, std::string msg) {
  auto d = std::make_shared<ModError>();
  d->Code = code;
  d->Msg = std::move(msg);
  Error e(d->Text());
  e.WithDetail(std::move(d));
  return e;
}

Error ModErrorOf(std::string_view payload) {
  if (payload.size() < 2) return ModErrorOf(0, "");
  return ModErrorOf(static_cast<int>(GetU16(payload)), CleanModText(payload.substr(2)));
}

}  // namespace th::companion
