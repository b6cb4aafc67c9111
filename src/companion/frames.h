// The bytes of the control link to the companion mod inside a game server.
//
// The mod listens on 127.0.0.1; the program connects, greets it with HELLO (protocol,
// token, client name) and gets WELCOME or ERROR back. Every message in both directions is
// one frame: type (1 byte), a reserved byte, the payload length (16-bit little-endian)
// and up to 65535 payload bytes. HELLO, WELCOME, ERROR, PING, PONG and END carry fixed
// fields or plain text; requests, responses, events and status are JSON (records.h).
//
// Everything the mod sends is outside input: a frame is bounded by its header, and texts
// that reach the console, the event list or an error (CleanModText) lose control
// characters and are cut to a bounded length. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/frames.h"
#include "util/result.h"

namespace th::companion {

// The only protocol version this program speaks.
inline constexpr int kProtocol = 1;
inline constexpr size_t kMaxPayload = 65535;
inline constexpr size_t kFrameHeader = 4;

// Frame types.
inline constexpr uint8_t kHello = 1;
inline constexpr uint8_t kWelcome = 2;
inline constexpr uint8_t kError = 3;
inline constexpr uint8_t kRequest = 16;
inline constexpr uint8_t kResponse = 17;
inline constexpr uint8_t kEvent = 18;
inline constexpr uint8_t kPing = 32;
inline constexpr uint8_t kPong = 33;
inline constexpr uint8_t kStatus = 48;
inline constexpr uint8_t kEnd = 64;

// The frame layout is the voice-bridge link's, with larger payloads.
using bridge::Frame;
using bridge::ReadFunc;
using bridge::WriteFunc;

// The stream ended before the first byte of a frame / inside a frame.
using bridge::ErrEOF;
using bridge::ErrUnexpectedEOF;

// Builds header and payload and hands them to `write` in one call. A payload over
// kMaxPayload is refused before anything is written ("帧太长：N 字节，最多 65535"); a
// write error is returned unchanged.
Status WriteFrame(const WriteFunc& write, uint8_t type, std::string_view payload);
// Reads exactly one frame. The end of the stream before its first byte is ErrEOF, inside
// it ErrUnexpectedEOF; other read errors are returned unchanged. The reserved byte is
// ignored.
Result<Frame> ReadFrame(const ReadFunc& read);

inline constexpr size_t kMinToken = 16;
inline constexpr size_t kMaxToken = 255;
// Whether a token can be sent: 16 to 255 bytes, each visible ASCII (33 to 126).
bool TokenUsable(std::string_view token);

// The HELLO payload: protocol (16-bit LE), token length (1 byte), token, client name.
// Refused, in this order: a token that is not 16 to 255 visible ASCII bytes ("令牌要是
// 16–255 个可见的 ASCII 字符"), a protocol beyond 16 bits ("协议版本不对：N"), a payload
// over kMaxPayload ("客户端名字太长").
Result<std::string> HelloPayload(int protocol, std::string_view token, std::string_view name);

// A WELCOME payload split into the mod's protocol and the JSON text after it; under 2
// bytes is "WELCOME 太短：N 字节".
struct WelcomeParts {
  int protocol = 0;
  std::string_view json;
};
Result<WelcomeParts> ParseWelcome(std::string_view payload);

// A mod text fit for the console and the event list: invalid UTF-8 mended, control
// characters removed, cut at 500 characters.
using bridge::CleanModText;
using bridge::kMaxModText;

// The mod's ERROR frame: it refused the connection. Read with Error::DetailOf<ModError>.
struct ModError : ErrorDetail {
  int Code = 0;
  std::string Msg;
  // "伙伴模组拒绝了连接：错误码 N（name）" plus "：" and the message when there is one.
  std::string Text() const;
};
// The Chinese name of an ERROR code ("令牌不对" for 1 ... "未知错误" for others).
std::string_view ModErrorName(int code);
// The error of an ERROR payload: code (16-bit LE) and message (cleaned); a payload
// under 2 bytes is code 0 without a message.
Error ModErrorOf(std::string_view payload);
Error ModErrorOf(int code, std::string msg);

}  // namespace th::companion
