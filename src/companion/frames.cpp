/*
 * Encodes and decodes the payloads of the companion control link: WriteFrame and ReadFrame hand
 * the framing to the shared bridge code with this link's 65535-byte payload limit, and the rest
 * builds HELLO, splits WELCOME and turns an ERROR payload into an Error. Every 16-bit field is
 * little-endian through PutU16 and GetU16. ModErrorOf builds a ModError detail, and its Text
 * supplies the Error's message, so the message and the detail always agree.
 */
#include "companion/frames.h"

#include <fmt/format.h>

#include <memory>

namespace th::companion {

namespace {

// Low byte first: 0x0102 is written as 0x02 then 0x01; bits above 16 are dropped.
void PutU16(std::string* out, unsigned v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Callers must check that `s` holds at least two bytes.
unsigned GetU16(std::string_view s) {
  return static_cast<unsigned char>(s[0]) |
         (static_cast<unsigned>(static_cast<unsigned char>(s[1])) << 8);
}

}  // namespace

Status WriteFrame(const WriteFunc& write, uint8_t type, std::string_view payload) {
  return bridge::WriteFrameUpTo(write, type, payload, kMaxPayload);
}

Result<Frame> ReadFrame(const ReadFunc& read) {
  return bridge::ReadFrameUpTo(read, kMaxPayload, ErrEOF, ErrUnexpectedEOF);
}

bool TokenUsable(std::string_view token) {
  bool visible = token.size() >= kMinToken && token.size() <= kMaxToken;
  // Bytes of 128 and above are negative as `char` and fail the `>= 33` test, so any non-ASCII byte
  // makes the token unusable; an empty token already fails the size test.
  for (char c : token) visible = visible && c >= 33 && c <= 126;
  return visible;
}

Result<std::string> HelloPayload(int protocol, std::string_view token, std::string_view name) {
  if (!TokenUsable(token))
    return Errorf("令牌要是 {}–{} 个可见的 ASCII 字符", kMinToken, kMaxToken);
  if (protocol < 0 || protocol > 0xFFFF) return Errorf("协议版本不对：{}", protocol);
  // The 3 counts the two protocol bytes and the one length byte: a 16-byte token and a 4-byte name
  // make 23 bytes.
  if (3 + token.size() + name.size() > kMaxPayload) return Error("客户端名字太长");
  std::string out;
  PutU16(&out, static_cast<unsigned>(protocol));
  // kMaxToken is 255, so the token length always fits this single byte.
  out.push_back(static_cast<char>(token.size()));
  out.append(token);
  out.append(name);
  return out;
}

Result<WelcomeParts> ParseWelcome(std::string_view payload) {
  if (payload.size() < 2) return Errorf("WELCOME 太短：{} 字节", payload.size());
  return WelcomeParts{.protocol = static_cast<int>(GetU16(payload)), .json = payload.substr(2)};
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
  // A short payload still yields an error: code 0 falls to the default name in ModErrorName.
  if (payload.size() < 2) return ModErrorOf(0, "");
  return ModErrorOf(static_cast<int>(GetU16(payload)), CleanModText(payload.substr(2)));
}

}  // namespace th::companion
