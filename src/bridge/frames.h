// The bytes of the audio link to the voice-bridge mod inside a game server.
//
// Every message in both directions is one frame: type (1 byte), a reserved byte (written
// 0, ignored on reading), the payload length (16-bit little-endian) and at most 4096
// payload bytes. The program greets with HELLO (protocol, token, client name), the mod
// answers WELCOME (its audio format, listeners, version) or ERROR (code, text); then the
// program streams PCM blocks and PINGs, the mod sends PONG and STATUS, and either side
// may END with a reason. All integers are little-endian.
//
// Everything the mod sends is outside input: a frame is bounded by its header and the
// parsers check every length. Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace th::bridge {

inline constexpr int kProtocol = 1;
inline constexpr int kSampleRate = 48000;
inline constexpr int kFrameSamples = 960;
inline constexpr int kChannels = 1;
inline constexpr size_t kHeaderSize = 4;
inline constexpr size_t kMaxPayload = 4096;
inline constexpr size_t kPCMPayload = 4 + 2 * kFrameSamples;  // 1924
inline constexpr size_t kMaxTokenBytes = 255;

// Frame types.
inline constexpr uint8_t kHello = 1;
inline constexpr uint8_t kWelcome = 2;
inline constexpr uint8_t kError = 3;
inline constexpr uint8_t kPCM = 16;
inline constexpr uint8_t kPing = 32;
inline constexpr uint8_t kPong = 33;
inline constexpr uint8_t kStatus = 48;
inline constexpr uint8_t kEnd = 64;

struct Frame {
  uint8_t type = 0;
  std::string payload;
};

// Where frames go and come from. A write gets a whole frame at once; a read fills at
// most `n` bytes and returns 0 only at the end of the stream.
using WriteFunc = std::function<Status(std::string_view bytes)>;
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;

// The stream ended before the first byte of a frame / inside a frame.
extern const Error ErrEOF;
extern const Error ErrUnexpectedEOF;

// Builds header and payload in one buffer and hands it to `write` in one call. A payload
// over kMaxPayload gives "帧太长：N 字节，最多 4096" and writes nothing; a write error is
// returned unchanged.
Status WriteFrame(const WriteFunc& write, uint8_t type, std::string_view payload);
// Reads exactly one frame: ErrEOF when the stream ends before its first byte,
// ErrUnexpectedEOF inside it, "帧太长：N 字节，最多 4096" for a longer declared length;
// other read errors unchanged.
Result<Frame> ReadFrame(const ReadFunc& read);
// The same two with another payload limit and end errors, for links with larger frames.
Status WriteFrameUpTo(const WriteFunc& write, uint8_t type, std::string_view payload, size_t max);
Result<Frame> ReadFrameUpTo(const ReadFunc& read, size_t max, const Error& eof,
                            const Error& unexpected_eof);

// The HELLO payload: protocol 1, token length, token, name. The caller has checked the
// token (at most 255 bytes) and the total size.
std::string HelloPayload(std::string_view token, std::string_view name);

struct Welcome {
  int protocol = 0;
  int sampleRate = 0;
  int frameSamples = 0;
  int channels = 0;
  int listeners = 0;
  std::string modVersion;
};
// "WELCOME 太短：N 字节" below 11 bytes.
Result<Welcome> ParseWelcome(std::string_view payload);

// The mod's counters from STATUS (named apart from th::Status, the result of a call).
struct LinkStatus {
  int Listeners = 0;
  int Buffered = 0;
  int Source = 0;  // 0 none, 1 broadcast, 2 self-test
  uint32_t Received = 0;
  uint32_t Played = 0;
  uint32_t Sent = 0;
  uint32_t Dropped = 0;
  uint32_t Underruns = 0;
};
OrderedJson ToJson(const LinkStatus& s);
// "STATUS 太短：N 字节" below 25 bytes; extra bytes are ignored.
Result<LinkStatus> ParseStatus(std::string_view payload);

// A PCM payload: the sequence number, then 960 samples (fewer are padded with zeros,
// more are cut).
std::string PCMPayload(uint32_t seq, std::span<const int16_t> samples);

// The largest number of characters of a mod's text kept for people to read.
inline constexpr size_t kMaxModText = 500;
// A mod's text fit for a log, a view or an error: invalid UTF-8 mended, control
// characters (C0, DEL, C1) removed, cut at kMaxModText characters.
std::string CleanModText(std::string_view text);

// The mod refused or broke off with an ERROR frame. Read with Error::DetailOf<ModError>.
struct ModError : ErrorDetail {
  int Code = 0;
  std::string Msg;
};
// "令牌不对" for 1, "协议版本不支持" 2, "已经有一个广播连接" 3, "协议错误" 4,
// "音乐共享已关闭" 5, else "未知错误".
std::string_view ModErrorLabel(int code);
// "桥接模组拒绝了连接：错误码 N（label）" and "：" + message when there is one.
Error ModErrorOf(int code, std::string msg);
// From an ERROR payload (the text cleaned): a payload under 2 bytes is code 0 without a
// text.
Error ModErrorOf(std::string_view payload);

// The mod ended the link with END: "桥接模组结束了连接" and "：" + reason when given (the
// caller cleans the reason).
struct EndError : ErrorDetail {
  std::string Reason;
};
Error EndErrorOf(std::string reason);

// A configuration that cannot be used; text and cause are the inner error's.
struct ConfigError : ErrorDetail {};
Error ConfigErrorOf(const Error& err);
// Marks an error as not worth retrying; text and cause are the inner error's.
struct FatalError : ErrorDetail {};
Error errFatal(const Error& err);

}  // namespace th::bridge
