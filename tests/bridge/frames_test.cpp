/*
 * Tests for the bridge wire format. A frame has a four-byte header: a type byte, an ignored
 * reserved byte, and a little-endian payload length of at most 4096. The tests also cover the
 * WELCOME, STATUS and PCM payload layouts and the errors built from the mod's ERROR and END
 * frames. Reads go through an Over reader that hands out at most a few bytes per call, so
 * ReadFrame has to collect partial reads.
 */
#include "bridge/frames.h"

#include <gtest/gtest.h>

#include <cstring>

namespace th::bridge {
namespace {

// A reader over fixed bytes, handing out at most `chunk` bytes a call.
ReadFunc Over(const std::string& bytes, size_t chunk = 3) {
  // The position sits in a shared_ptr, so every copy of the returned function moves the same
  // cursor. When the bytes run out, each call returns 0, which ReadFrame treats as the end of the
  // stream.
  auto pos = std::make_shared<size_t>(0);
  return [bytes, chunk, pos](char* out, size_t n) -> Result<size_t> {
    const size_t k = std::min({n, chunk, bytes.size() - *pos});
    std::memcpy(out, bytes.data() + *pos, k);
    *pos += k;
    return k;
  };
}

TEST(Frames, PayloadLimitOnBothSides) {
  std::string wire;
  int writes = 0;
  auto write = [&](std::string_view b) -> th::Status {
    ++writes;
    wire.append(b);
    return Ok();
  };
  // WriteFrame must send the header and the payload in a single write call. A 4096-byte payload
  // gives the length bytes 00 10.
  ASSERT_TRUE(WriteFrame(write, kPCM, std::string(4096, 'x')));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(wire.substr(0, 4), std::string("\x10\x00\x00\x10", 4));
  auto f = ReadFrame(Over(wire));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->type, kPCM);
  EXPECT_EQ(f->payload.size(), 4096u);

  // A 4097-byte payload is refused before anything is written, so the write count stays at 1. The
  // reader refuses a header whose length field is 0x1001 with the same message.
  Status s = WriteFrame(write, kPCM, std::string(4097, 'x'));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "帧太长：4097 字节，最多 4096");
  EXPECT_EQ(writes, 1);
  auto long_frame = ReadFrame(Over(std::string("\x10\x07\x01\x10", 4) + std::string(4097, 'x')));
  ASSERT_FALSE(long_frame);
  EXPECT_EQ(long_frame.error().message(), "帧太长：4097 字节，最多 4096");
}

TEST(Frames, EndsOfStream) {
  auto none = ReadFrame(Over(""));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrEOF));
  // The stream ending before any byte is a plain EOF. Ending inside the header or the payload,
  // here after 3 of 5 payload bytes, is an unexpected EOF.
  auto in_header = ReadFrame(Over(std::string("\x40\x00", 2)));
  ASSERT_FALSE(in_header);
  EXPECT_TRUE(in_header.error().Is(ErrUnexpectedEOF));
  auto in_payload =
      ReadFrame(Over(std::string("\x40\x09\x05\x00"
                                 "abc",
                                 7)));
  ASSERT_FALSE(in_payload);
  EXPECT_TRUE(in_payload.error().Is(ErrUnexpectedEOF));
  auto empty = ReadFrame(Over(std::string("\x40\xff\x00\x00", 4)));  // reserved byte ignored
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->type, kEnd);
  EXPECT_EQ(empty->payload, "");
}

TEST(Frames, WelcomeAndStatusPayloads) {
  // The layout matches WelcomePayload: protocol, the rate as two little-endian 16-bit halves,
  // samples, a one-byte channel count, listeners, and then the version text. That is 11 fixed
  // bytes plus "0.2.0", 16 in all.
  auto w =
      ParseWelcome(std::string("\x01\x00\x80\xbb\x00\x00\xc0\x03\x01\x02\x00"
                               "0.2.0",
                               16));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->protocol, 1);
  EXPECT_EQ(w->sampleRate, 48000);
  EXPECT_EQ(w->frameSamples, 960);
  EXPECT_EQ(w->channels, 1);
  EXPECT_EQ(w->listeners, 2);
  EXPECT_EQ(w->modVersion, "0.2.0");
  auto short_w = ParseWelcome(std::string(10, '\0'));
  ASSERT_FALSE(short_w);
  EXPECT_EQ(short_w.error().message(), "WELCOME 太短：10 字节");

  auto short_s = ParseStatus(std::string(24, '\0'));
  ASSERT_FALSE(short_s);
  EXPECT_EQ(short_s.error().message(), "STATUS 太短：24 字节");
  // By the asserted values, listeners sits at byte 0, buffered at 2 and source at 4, and
  // little-endian 32-bit counters start at 5 with underruns at 21. A 24-byte payload is too short.
  std::string st(30, '\0');
  st[0] = 3;
  st[2] = 7;
  st[4] = 1;
  st[5] = 1;  // received 0x00000201
  st[6] = 2;
  st[21] = static_cast<char>(0xff);
  st[22] = static_cast<char>(0xff);
  st[23] = static_cast<char>(0xff);
  st[24] = static_cast<char>(0xff);
  auto s = ParseStatus(st);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Listeners, 3);
  EXPECT_EQ(s->Buffered, 7);
  EXPECT_EQ(s->Source, 1);
  EXPECT_EQ(s->Received, 0x201u);
  EXPECT_EQ(s->Underruns, 0xffffffffu);
  EXPECT_EQ(ToJson(*s).dump(),
            R"({"listeners":3,"buffered":7,"source":1,"received":513,"played":0,"sent":0,)"
            R"("dropped":0,"underruns":4294967295})");
}

TEST(Frames, PCMIsAlways1924Bytes) {
  std::vector<int16_t> few(500, -2), many(1000, 5);
  // The payload is a 4-byte little-endian sequence number followed by 960 samples, 4 + 1920 = 1924
  // bytes. 500 samples are padded with 460 zero samples, and 1000 are cut to 960.
  const std::string a = PCMPayload(7, few);
  ASSERT_EQ(a.size(), 1924u);
  EXPECT_EQ(a.substr(0, 4), std::string("\x07\x00\x00\x00", 4));
  EXPECT_EQ(a.substr(4, 2), "\xfe\xff");
  EXPECT_EQ(a.substr(4 + 2 * 500), std::string(2 * 460, '\0'));
  const std::string b = PCMPayload(0xfffffffe, many);
  ASSERT_EQ(b.size(), 1924u);
  EXPECT_EQ(b.substr(1922), std::string("\x05\x00", 2));
}

TEST(Frames, ModErrorsAndEnds) {
  // A one-byte payload holds no full code, so it reads as code 0, unknown error. In the second
  // case the trailing control byte does not reach the message, while the code stays available
  // through DetailOf<ModError>.
  EXPECT_EQ(ModErrorOf(std::string("\x01", 1)).message(),
            "桥接模组拒绝了连接：错误码 0（未知错误）");
  Error busy = ModErrorOf(std::string("\x03\x00", 2) + "已经有一个广播连接：「A」\x01");
  EXPECT_EQ(busy.message(),
            "桥接模组拒绝了连接：错误码 3（已经有一个广播连接）：已经有一个广播连接：「A」");
  ASSERT_NE(busy.DetailOf<ModError>(), nullptr);
  EXPECT_EQ(busy.DetailOf<ModError>()->Code, 3);
  EXPECT_EQ(EndErrorOf("").message(), "桥接模组结束了连接");
  EXPECT_EQ(EndErrorOf("测试结束").message(), "桥接模组结束了连接：测试结束");
  // errFatal keeps the wrapped message and adds FatalError while keeping the ConfigError detail.
  Error fatal = errFatal(ConfigErrorOf(Error("x")));
  EXPECT_EQ(fatal.message(), "x");
  EXPECT_NE(fatal.DetailOf<FatalError>(), nullptr);
  EXPECT_NE(fatal.DetailOf<ConfigError>(), nullptr);
}

}  // namespace
}  // namespace th::bridge
