/*
 * Tests a streaming multipart/form-data parser that reports each part to a PartSink as Begin, then
 * Data pieces, then End. Read feeds a body to the parser whole or in fixed-size pieces and then
 * calls Finish. It collects what the Recorder sink saw together with the first error message. The
 * main table test requires the same parts and error for every piece size. Other tests cover the
 * header and part limits, bounded buffering of large parts, parsing the boundary from a
 * Content-Type, and reducing client file names.
 */
#include "web/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace th::web {
namespace {

using namespace std::string_literals;

struct Part {
  std::string name, fileName, data;
  bool operator==(const Part&) const = default;
};

// Returns an Error when called out of order: Begin while a part is open, or Data or End while none
// is. A misordered parser therefore gives a failing Status instead of passing quietly.
class Recorder : public PartSink {
 public:
  Status Begin(const PartHeader& h) override {
    if (open_) return Error("Begin inside a part");
    open_ = true;
    parts.push_back(Part{h.name, h.fileName, ""});
    return Ok();
  }
  Status Data(std::string_view b) override {
    if (!open_) return Error("Data outside a part");
    parts.back().data.append(b);
    return Ok();
  }
  Status End() override {
    if (!open_) return Error("End outside a part");
    open_ = false;
    return Ok();
  }
  std::vector<Part> parts;

 private:
  bool open_ = false;
};

struct Outcome {
  std::vector<Part> parts;
  std::string error;  // "" when the body was read whole
};

// Feeds `body` in pieces of `step` bytes (0: at once).
Outcome Read(const std::string& body, size_t step, MultipartLimits limits = {}) {
  Recorder rec;
  MultipartParser p("XyZ", rec, limits);
  Status s = Ok();
  if (step == 0) {
    s = p.Feed(body);
  } else {
    // The loop stops at the first failing Feed. substr clamps the last piece, so a 10-byte body at
    // step 3 is fed as 3, 3, 3 and 1 bytes.
    for (size_t i = 0; s && i < body.size(); i += step) {
      s = p.Feed(std::string_view(body).substr(i, step));
    }
  }
  if (s) s = p.Finish();
  // Parts are returned even on error, so a partial part is compared too. In "no closing boundary",
  // part "a" is begun but its "1" is never delivered.
  return Outcome{rec.parts, s ? "" : s.error().message()};
}

struct Case {
  std::string what, body;
  std::vector<Part> parts;
  std::string error;
};

TEST(MultipartParser, ReadsFormsTheSameHoweverTheBytesArrive) {
  const std::string file_head = "Content-Disposition: form-data; name=\"file\"; filename=\"";
  // Every body uses the boundary "XyZ". In the file case "\r\n--XyZx" stays data, because the
  // boundary is followed by 'x'. The Windows path also shrinks to its last element.
  const std::vector<Case> cases = {
      {"two fields",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n\r\n--XyZ--\r\n",
       {{"a", "", "1"}, {"b", "", ""}}},
      {"preamble, padding and epilogue",
       "ignored\r\n--XyZ  \r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ--junk",
       {{"a", "", "v"}}},
      {"a file with a Windows path and quoted escapes",
       "--XyZ\r\n" + file_head + "C:\\\\dir\\\\my \\\"pack\\\".zip\"\r\n"
       "Content-Type: application/zip\r\n\r\nPK\x03\x04\r\n--XyZx\r\n--XyZ--",
       {{"file", "my \"pack\".zip", "PK\x03\x04\r\n--XyZx"}}},
      {"an empty file name is a plain field",
       "--XyZ\r\n" + file_head + "\"\r\n\r\ndata\r\n--XyZ--", {{"file", "", "data"}}},
      {"the encoded file name wins",
       "--XyZ\r\n" + file_head + "a.zip\"; filename*=UTF-8''%E6%95%B4%E5%90%88.zip\r\n\r\n"
       "z\r\n--XyZ--",
       {{"file", "整合.zip", "z"}}},
      {"a part without disposition belongs to no field",
       "--XyZ\r\n\r\nloose\r\n--XyZ\r\nContent-Disposition: attachment; name=\"x\"\r\n\r\n"
       "y\r\n--XyZ--",
       {{"", "", "loose"}, {"", "", "y"}}},
      {"no closing boundary (bytes that could start one are held back)",
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1",
       {{"a", "", ""}}, "表单没有收完整（缺少结束标记）"},
      {"not a form at all", "hello", {}, "表单没有收完整（缺少结束标记）"},
      {"text after a boundary", "--XyZ junk\r\n\r\n--XyZ--", {}, "表单的分隔行后面有多余内容"},
      {"a header line without a colon", "--XyZ\r\nbroken\r\n\r\nv\r\n--XyZ--", {},
       "表单某一部分的头格式不对"},
      {"a NUL in a header", "--XyZ\r\nContent-Disposition: form-data; name=\"a\0\"\r\n\r\nv"s +
                                "\r\n--XyZ--",
       {}, "表单某一部分的头格式不对"},
      {"endless padding", "--XyZ" + std::string(100, ' ') + "\r\n", {}, "表单的分隔行太长"},
  };
  // Step sizes 1, 2, 3, 7 and 64 split the delimiter, headers and escapes at different places, and
  // the results must still equal the whole-body read.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome whole = Read(c.body, 0);
    EXPECT_EQ(whole.parts, c.parts);
    EXPECT_EQ(whole.error, c.error);
    for (size_t step : {1, 2, 3, 7, 64}) {
      SCOPED_TRACE(step);
      Outcome pieces = Read(c.body, step);
      EXPECT_EQ(pieces.parts, whole.parts);
      EXPECT_EQ(pieces.error, whole.error);
    }
  }
}

TEST(MultipartParser, BoundsHeadersAndParts) {
  // The 100-byte X-Pad header is over the 64-byte limit, both whole and byte by byte. Three parts
  // are over the limit of 2.
  MultipartLimits small{.header_bytes = 64, .parts = 2};
  std::string long_head = "--XyZ\r\nX-Pad: " + std::string(100, 'p') + "\r\n\r\nv\r\n--XyZ--";
  EXPECT_EQ(Read(long_head, 0, small).error, "表单某一部分的头太长");
  EXPECT_EQ(Read(long_head, 1, small).error, "表单某一部分的头太长");
  std::string three;
  for (int i = 0; i < 3; ++i) three += "--XyZ\r\n\r\nv\r\n";
  three += "--XyZ--";
  EXPECT_EQ(Read(three, 0, small).error, "表单的部分太多");
  // A part without headers fits any header limit, however its blank line arrives.
  MultipartLimits none{.header_bytes = 0};
  // Step 1 delivers the blank line one byte at a time, and it must still not count against a
  // header limit of 0.
  for (size_t step : {0, 1}) {
    Outcome o = Read("--XyZ\r\n\r\nv\r\n--XyZ--", step, none);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.parts, (std::vector<Part>{{"", "", "v"}}));
  }
}

// Feeds 100 blocks of 64 KiB after the headers. After each block the sink must have received all
// but at most 16 bytes of the file data so far, so the parser cannot be buffering the whole part.
TEST(MultipartParser, KeepsOnlyABoundaryLengthOfALargePart) {
  // A sink that checks the pieces it is handed never lag far behind the input.
  struct Counting : PartSink {
    Status Begin(const PartHeader&) override { return Ok(); }
    Status Data(std::string_view b) override {
      bytes += b.size();
      return Ok();
    }
    Status End() override { return Ok(); }
    size_t bytes = 0;
  } sink;
  MultipartParser p("XyZ", sink);
  ASSERT_TRUE(p.Feed("--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n"));
  const std::string block(64 * 1024, 'a');
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(p.Feed(block));
    EXPECT_GE(sink.bytes + 16, block.size() * i);
  }
  ASSERT_TRUE(p.Feed("\r\n--XyZ--\r\n"));
  EXPECT_TRUE(p.done());
  // The "\r\n" before the closing boundary is not data: the total is exactly 100 × 65536 = 6553600
  // bytes.
  EXPECT_EQ(sink.bytes, block.size() * 100);
}

TEST(FormBoundary, AcceptsOnlyFormsWithAUsableBoundary) {
  struct B {
    std::string type, boundary, error;
  };
  // The media type and parameter names match without regard to case. A quoted value keeps its
  // spaces and colon. A 71-character boundary is rejected because multipart boundaries are limited
  // to 70 characters. A repeated boundary parameter makes the header not a form.
  for (const B& b : std::vector<B>{
           {"multipart/form-data; boundary=abc", "abc", ""},
           {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c", ""},
           {"application/json", "", "请求的内容不是 multipart/form-data 表单"},
           {"", "", "请求的内容不是 multipart/form-data 表单"},
           {"multipart/form-data", "", "表单缺少分隔标记（boundary）"},
           {"multipart/form-data; boundary=\"\"", "", "表单缺少分隔标记（boundary）"},
           {"multipart/form-data; boundary=" + std::string(71, 'b'), "",
            "表单的分隔标记（boundary）不合规"},
           {"multipart/form-data; boundary=a; boundary=b", "",
            "请求的内容不是 multipart/form-data 表单"},
       }) {
    SCOPED_TRACE(b.type);
    auto r = FormBoundary(b.type);
    if (b.error.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, b.boundary);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), b.error);
    }
  }
}

// Keeps the text after the last '/' or '\'. Trailing separators are dropped first, so "dir/" gives
// "dir" and "//\" gives an empty name. ".." is returned unchanged.
TEST(ClientBaseName, KeepsTheLastElement) {
  EXPECT_EQ(ClientBaseName("pack.zip"), "pack.zip");
  EXPECT_EQ(ClientBaseName("C:\\Users\\me\\pack.zip"), "pack.zip");
  EXPECT_EQ(ClientBaseName("../../etc/passwd"), "passwd");
  EXPECT_EQ(ClientBaseName("dir/"), "dir");
  EXPECT_EQ(ClientBaseName("//\\"), "");
  EXPECT_EQ(ClientBaseName(".."), "..");
}

}  // namespace
}  // namespace th::web
