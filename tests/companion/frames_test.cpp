/*
 * Tests the companion wire frames: a 4-byte header of type, an ignored reserved byte and a
 * little-endian 16-bit payload length, followed by the payload. The tests cover writing a frame in
 * one call, reading frames back however the bytes are chunked, building the HELLO payload, parsing
 * WELCOME, turning error payloads into messages, and cleaning text sent by the mod.
 */
#include "companion/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace th::companion {
namespace {

// A reader over fixed bytes, `step` bytes at most per call.
ReadFunc Over(std::string bytes, size_t step = 1 << 20) {
  // The data and the read position live in shared_ptrs, so copies of the returned ReadFunc share
  // one position. Once the data is used up, each call returns 0 bytes.
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, step](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, step, data->size() - *pos});
    std::copy_n(data->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

// The length goes low byte first: for example, a 300-byte payload gives the bytes 0x2C then 0x01.
std::string Frame(uint8_t type, std::string_view payload, char reserved = 0) {
  std::string f{static_cast<char>(type), reserved, static_cast<char>(payload.size() & 0xFF),
                static_cast<char>(payload.size() >> 8)};
  return f + std::string(payload);
}

// The largest payload, 65535 bytes, makes a 65539-byte frame; 65536 is refused before the writer
// is ever called.
TEST(WriteFrame, HeaderAndPayloadInOneWrite) {
  struct Case {
    size_t payload;
    size_t written;  // 0: refused
  } cases[] = {{0, 4}, {1, 5}, {65535, 65539}, {65536, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    int calls = 0;
    std::string out;
    Status s = WriteFrame(
        [&](std::string_view b) {
          ++calls;
          out += b;
          return Ok();
        },
        kEvent, std::string(c.payload, 'x'));
    if (c.written == 0) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "帧太长：65536 字节，最多 65535");
      EXPECT_EQ(calls, 0);
      continue;
    }
    ASSERT_TRUE(s);
    // Header and payload go out in one write call, so they are never split across writes.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(out.size(), c.written);
    EXPECT_EQ(out.substr(0, 4), Frame(kEvent, std::string(c.payload, 'x')).substr(0, 4));
  }
  // A writer error comes back with its message unchanged.
  Status failed = WriteFrame([](std::string_view) { return Status(Error("磁盘坏了")); }, kPing, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "磁盘坏了");
}

// The reserved byte 0x7f is ignored. Chunk sizes of 1, 3 and 100 yield the same two frames, and a
// clean end between frames reports ErrEOF.
TEST(ReadFrame, WholeFramesWhateverTheReservedByteAndTheChunking) {
  const std::string two = Frame(kStatus, "{}", '\x7f') + Frame(kEnd, "");
  for (size_t step : {1, 3, 100}) {
    SCOPED_TRACE(step);
    ReadFunc r = Over(two, step);
    auto a = ReadFrame(r);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->type, kStatus);
    EXPECT_EQ(a->payload, "{}");
    auto b = ReadFrame(r);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->type, kEnd);
    EXPECT_EQ(b->payload, "");
    auto end = ReadFrame(r);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrEOF));
  }
}

// One byte, a 3-byte partial header, and a full header with only 3 of its 5 payload bytes all end
// mid-frame and report ErrUnexpectedEOF. A reader error is passed through unchanged.
TEST(ReadFrame, AnEndInsideAFrameIsUnexpected) {
  for (std::string cut :
       {std::string("\x12"), std::string("\x12\0\x05", 3), Frame(kEvent, "abcde").substr(0, 7)}) {
    auto f = ReadFrame(Over(cut));
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().Is(ErrUnexpectedEOF));
  }
  auto failing = ReadFrame([](char*, size_t) -> Result<size_t> { return Error("超时"); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message(), "超时");
}

// The token is checked before the protocol, as the case with protocol 70000 shows. Layout: a
// 16-bit little-endian protocol, a one-byte token length, the token, then the name, so 2+1+16+2
// gives 21 bytes. The whole payload must fit in 65535 bytes: with a 16-byte token the name may be
// at most 65516 bytes, and a 255-byte token with a 65277-byte name fills it exactly.
TEST(HelloPayload, ChecksTokenProtocolAndSize) {
  const std::string t16(16, 'k');
  struct Case {
    int protocol;
    std::string token, name, err;
  } cases[] = {
      {1, std::string(15, 'k'), "ab", "令牌要是 16–255 个可见的 ASCII 字符"},
      {1, std::string(256, 'k'), "ab", "令牌要是 16–255 个可见的 ASCII 字符"},
      {1, std::string(15, 'k') + " ", "ab", "令牌要是 16–255 个可见的 ASCII 字符"},
      {1, std::string(15, 'k') + "\x7f", "ab", "令牌要是 16–255 个可见的 ASCII 字符"},
      {70000, std::string(15, 'k') + " ", "ab",
       "令牌要是 16–255 个可见的 ASCII 字符"},  // token first
      {70000, t16, "ab", "协议版本不对：70000"},
      {-1, t16, "ab", "协议版本不对：-1"},
      {1, t16, std::string(65535 - 3 - 16 + 1, 'n'), "客户端名字太长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto p = HelloPayload(c.protocol, c.token, c.name);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.err);
  }
  auto p = HelloPayload(1, t16, "ab");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::string("\x01\x00\x10", 3) + t16 + "ab");
  EXPECT_EQ(p->size(), 21u);
  EXPECT_TRUE(HelloPayload(1, std::string(255, '~'), std::string(65535 - 3 - 255, 'n')));
}

// At least two bytes are needed. The protocol is little-endian, so "\x01\x01" gives 1+256=257, and
// any bytes after it are kept as the JSON text, which may be empty.
TEST(ParseWelcome, VersionAndTheRest) {
  auto shortest = ParseWelcome("\x01");
  ASSERT_FALSE(shortest);
  EXPECT_EQ(shortest.error().message(), "WELCOME 太短：1 字节");
  auto bare = ParseWelcome(std::string("\x02\x00", 2));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->protocol, 2);
  EXPECT_EQ(bare->json, "");
  auto full = ParseWelcome(std::string("\x01\x01{}", 4));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->protocol, 257);
  EXPECT_EQ(full->json, "{}");
}

// A payload shorter than two bytes counts as code 0. An unknown code such as 9 gets the generic
// name. Any text after the code is cleaned, which drops the newline and the ESC byte, and it is
// appended after a colon.
TEST(ModError, CodesNamesAndTexts) {
  struct Case {
    std::string payload;
    int code;
    std::string text;
  } cases[] = {
      {"\x01", 0, "伙伴模组拒绝了连接：错误码 0（未知错误）"},
      {"", 0, "伙伴模组拒绝了连接：错误码 0（未知错误）"},
      {std::string("\x01\x00", 2), 1, "伙伴模组拒绝了连接：错误码 1（令牌不对）"},
      {std::string("\x03\x00"
                   "busy",
                   6),
       3, "伙伴模组拒绝了连接：错误码 3（已经有一个控制连接）：busy"},
      {std::string("\x05\x00", 2), 5, "伙伴模组拒绝了连接：错误码 5（控制端口正在关闭）"},
      {std::string("\x09\x00"
                   "x\ny\x1b[31m",
                   10),
       9, "伙伴模组拒绝了连接：错误码 9（未知错误）：xy[31m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = ModErrorOf(c.payload);
    ASSERT_NE(e.DetailOf<ModError>(), nullptr);
    EXPECT_EQ(e.DetailOf<ModError>()->Code, c.code);
    EXPECT_EQ(e.message(), c.text);
  }
  EXPECT_EQ(ModErrorName(2), "协议版本不支持");
  EXPECT_EQ(ModErrorName(4), "协议错误");
}

// Tab, CR, LF, DEL and U+0085 are dropped, and an invalid byte becomes U+FFFD. The cut counts code
// points: 600 ASCII characters keep kMaxModText bytes, while 600 three-byte "中" keep three times
// as many bytes.
TEST(CleanModText, DropsControlsMendsUTF8AndCuts) {
  EXPECT_EQ(CleanModText("a\tb\r\nc\x7f\u0085d"), "abcd");
  EXPECT_EQ(CleanModText("bad\xff"), "bad\xEF\xBF\xBD");
  const std::string long_text(600, 'x');
  EXPECT_EQ(CleanModText(long_text).size(), kMaxModText);
  std::string han;
  for (int i = 0; i < 600; ++i) han += "中";
  EXPECT_EQ(CleanModText(han).size(), kMaxModText * 3);
}

}  // namespace
}  // namespace th::companion
