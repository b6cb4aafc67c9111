#include "zip/deflate_pipe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include "inst/backup_fixture.h"
#include "util/thread_start.h"

namespace th::zip {
namespace {

using inst::testing::RandomBytes;
using inst::testing::Tags;
using inst::testing::TempDir;
namespace fs = std::filesystem;

constexpr size_t kPiece = 64 * 1024;  // the smallest piece, so that files span several

std::string Inflate(const std::string& raw) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, -MAX_WBITS), Z_OK);
  std::string out;
  std::string buf(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
  zs.avail_in = static_cast<uInt>(raw.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf.data(), buf.size() - zs.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(zs.avail_in, 0u);  // nothing after the end of the stream
  inflateEnd(&zs);
  return out;
}

struct Drained {
  bool stored = false;
  std::string stream;
  uint32_t crc = 0;
  uint64_t size = 0;
};

Result<Drained> Drain(DeflatePipe& pipe, size_t i) {
  Drained d;
  auto stored = pipe.Stored(i);
  if (!stored) return stored.error();
  d.stored = *stored;
  char buf[5000];  // not a divisor of the piece size
  for (;;) {
    auto n = pipe.Read(i, buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) break;
    d.stream.append(buf, *n);
  }
  d.crc = pipe.Crc(i);
  d.size = pipe.Size(i);
  return d;
}

TEST(DeflatePipe, StreamsOfEveryShapeInflateToTheFiles) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string data;
    bool stored;        // in pieces of kPiece
    bool stored_whole;  // compressed whole
  } cases[] = {
      {.name = "empty", .data = "", .stored = true, .stored_whole = true},
      {.name = "one byte", .data = "x", .stored = true, .stored_whole = true},
      {.name = "small text", .data = Tags(5000), .stored = false, .stored_whole = false},
      {.name = "small random", .data = RandomBytes(3000, 1), .stored = true, .stored_whole = true},
      {.name = "one piece less one",
       .data = Tags(kPiece - 1),
       .stored = false,
       .stored_whole = false},
      {.name = "exactly one piece",
       .data = RandomBytes(kPiece, 2),
       .stored = true,
       .stored_whole = true},
      {.name = "one piece and one byte",
       .data = Tags(kPiece + 1),
       .stored = false,
       .stored_whole = false},
      // Several pieces, each referring back into the one before: text across the
      // boundaries, random runs in between (pieces that start random are stored blocks).
      {.name = "mixed pieces",
       .data = Tags(100000) + RandomBytes(150000, 3) + Tags(90000),
       .stored = false,
       .stored_whole = false},
      {.name = "random pieces",
       .data = RandomBytes(3 * kPiece + 17, 4),
       .stored = false,
       .stored_whole = true},
      {.name = "random then text",
       .data = RandomBytes(kPiece, 5) + Tags(2 * kPiece),
       .stored = false,
       .stored_whole = false},
  };
  std::vector<PipeFile> files;
  for (const auto& c : cases) {
    dir.Write(c.name, c.data);
    files.push_back({.name = c.name, .size = c.data.size()});
  }
  // In pieces: one worker and one piece in flight, then several of each; whole: the
  // default, and with the fewest bytes in flight.
  for (auto options :
       {DeflatePipeOptions{.workers = 1, .whole = kPiece, .piece = kPiece, .max_pieces = 1},
        DeflatePipeOptions{.workers = 4, .whole = kPiece, .piece = kPiece},
        DeflatePipeOptions{.workers = 4}, DeflatePipeOptions{.workers = 2, .max_bytes = 1}}) {
    SCOPED_TRACE(options.whole);
    const bool whole = options.whole > kPiece;
    DeflatePipe pipe(dir.path(), files, options);
    for (size_t i = 0; i < files.size(); ++i) {
      const Case& c = cases[i];
      SCOPED_TRACE(c.name);
      auto d = Drain(pipe, i);
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->stored, whole ? c.stored_whole : c.stored);
      EXPECT_EQ(d->stored ? d->stream : Inflate(d->stream), c.data);
      EXPECT_EQ(d->size, c.data.size());
      EXPECT_EQ(d->crc, crc32(0, reinterpret_cast<const Bytef*>(c.data.data()),
                              static_cast<uInt>(c.data.size())));
      if (!d->stored && c.data.size() > 1000 && c.name != "random pieces") {
        EXPECT_LT(d->stream.size(), c.data.size());
      }
      // Stored blocks cost 5 bytes per 64 KiB at most, and a piece's sync flush 5 more.
      if (c.name == "random pieces" && !whole) {
        EXPECT_LE(d->stream.size(), c.data.size() + 16 * (c.data.size() / kPiece + 1));
      }
    }
  }
}

TEST(DeflatePipe, ReadsAFileOnlyUpToItsListedSize) {
  TempDir dir;
  const std::string grown = Tags(200000);
  const std::string shrunk = Tags(1000);
  // Listed at 70,000 bytes, grown since; listed at 300,000, shrunk since. In pieces and
  // whole.
  for (size_t whole : {kPiece, size_t{8} << 20}) {
    SCOPED_TRACE(whole);
    dir.Write("grown", grown);
    dir.Write("shrunk", shrunk);
    DeflatePipe pipe(dir.path(),
                     {{.name = "grown", .size = 70000}, {.name = "shrunk", .size = 300000}},
                     {.workers = 2, .whole = whole, .piece = kPiece});
    auto a = Drain(pipe, 0);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(Inflate(a->stream), grown.substr(0, 70000));
    EXPECT_EQ(a->size, 70000u);
    auto b = Drain(pipe, 1);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->stored ? b->stream : Inflate(b->stream), shrunk);
    EXPECT_EQ(b->size, shrunk.size());
  }
}

TEST(DeflatePipe, AnUnreadableFileFailsAtItsTurn) {
  TempDir dir;
  const std::string data = Tags(300000);
  dir.Write("world/a", data);
  // Small files go in batches: those before the unreadable one in its batch come whole.
  const std::string small = Tags(3000);
  const std::string packed = RandomBytes(2000, 7);
  dir.Write("world/b1", small);
  dir.Write("world/b2", packed);
  dir.Write("world/c", "c");
  DeflatePipe pipe(dir.path(),
                   {{.name = "world/a", .size = data.size()},
                    {.name = "world/b1", .size = small.size()},
                    {.name = "world/b2", .size = packed.size()},
                    {.name = "world/gone", .size = 10},
                    {.name = "world/c", .size = 1}},
                   {.workers = 2, .whole = kPiece, .piece = kPiece, .max_pieces = 2});
  auto a = Drain(pipe, 0);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(Inflate(a->stream), data);
  auto b1 = Drain(pipe, 1);
  ASSERT_TRUE(b1.ok()) << b1.error().message();
  EXPECT_FALSE(b1->stored);
  EXPECT_EQ(Inflate(b1->stream), small);
  auto b2 = Drain(pipe, 2);
  ASSERT_TRUE(b2.ok()) << b2.error().message();
  EXPECT_TRUE(b2->stored);
  EXPECT_EQ(b2->stream, packed);
  EXPECT_EQ(b2->size, packed.size());
  auto gone = pipe.Stored(3);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message().rfind("打开 world/gone 失败: ", 0), 0u)
      << gone.error().message();
}

// Files handed out one at a time, then a failure: the list of a backup read from disk.
class FailingSource : public PipeSource {
 public:
  explicit FailingSource(std::vector<PipeFile> files) : files_(std::move(files)) {}
  Result<bool> Next(PipeFile* out) override {
    if (next_ == files_.size()) return Error("读取文件列表失败");
    *out = files_[next_++];
    return true;
  }

 private:
  std::vector<PipeFile> files_;
  size_t next_ = 0;
};

TEST(DeflatePipe, AListThatFailsPartwayFailsAtTheFileItCouldNotGive) {
  TempDir dir;
  const std::string large = Tags(200000);
  dir.Write("world/large", large);
  dir.Write("world/small", "small");
  DeflatePipe pipe(
      dir.path(),
      std::make_unique<FailingSource>(std::vector<PipeFile>{
          {.name = "world/large", .size = large.size()}, {.name = "world/small", .size = 5}}),
      {.workers = 2, .whole = kPiece, .piece = kPiece});
  for (const std::string name : {"world/large", "world/small"}) {
    const size_t i = name == "world/large" ? 0 : 1;
    ASSERT_TRUE(pipe.Stored(i).ok());
    EXPECT_EQ(pipe.File(i).name, name);
    auto got = Drain(pipe, i);
    ASSERT_TRUE(got.ok()) << got.error().message();
  }
  auto failed = pipe.Stored(2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "读取文件列表失败");
}

TEST(DeflatePipe, FilesAreTakenInOrderOnly) {
  TempDir dir;
  dir.Write("a", "a");
  dir.Write("b", "b");
  DeflatePipe pipe(dir.path(),
                   std::vector<PipeFile>{{.name = "a", .size = 1}, {.name = "b", .size = 1}});
  EXPECT_FALSE(pipe.Stored(1).ok());  // before the first
  ASSERT_TRUE(Drain(pipe, 0).ok());
  EXPECT_FALSE(pipe.Stored(0).ok());  // read already
  auto b = Drain(pipe, 1);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->size, 1u);
}

// A world file replaced by a FIFO (or anything else that is not a regular file) after it
// was listed fails the backup at its turn instead of waiting for a writer for ever.
TEST(DeflatePipe, WhatIsNoLongerARegularFileFailsWithoutWaiting) {
  TempDir dir;
  const std::string name = "world/region/r.0.0.mca";
  fs::create_directories(dir / "world/region");
  ASSERT_EQ(::mkfifo((dir / name).c_str(), 0644), 0);
  struct Case {
    fs::path root;
    std::string name;
  };
  for (const Case& c : {Case{dir.path(), name}, Case{"/dev", "zero"}}) {
    // Listed small (read whole by a worker) and large (read in pieces by the reader).
    for (size_t size : {size_t{1000}, 3 * kPiece}) {
      SCOPED_TRACE(c.name + " " + std::to_string(size));
      DeflatePipe pipe(c.root, {{.name = c.name, .size = size}},
                       {.workers = 2, .whole = kPiece, .piece = kPiece});
      auto got = pipe.Stored(0);
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().message(), "读取 " + c.name + " 失败: 备份时它已不是普通文件");
    }
  }
}

// At the system's task limit the pipe goes on with the threads it got: with its reader
// and no worker the consumer compresses each piece itself. Without its reader it fails
// at the first file, with the system's reason, and stops cleanly.
TEST(DeflatePipe, GoesOnWithTheThreadsItGotAndFailsWithoutItsReader) {
  TempDir dir;
  const std::vector<std::string> data = {
      Tags(3 * kPiece + 5), RandomBytes(2 * kPiece, 7), Tags(900), "",
      Tags(kPiece / 2),     RandomBytes(5000, 8)};
  std::vector<PipeFile> files;
  for (size_t i = 0; i < data.size(); ++i) {
    dir.Write("f" + std::to_string(i), data[i]);
    files.push_back({.name = "f" + std::to_string(i), .size = data[i].size()});
  }
  // Three workers and the reader want four threads.
  for (int allowed : {0, 1, 2, 3}) {
    SCOPED_TRACE(allowed);
    util::ThreadStartFailure failure(allowed);
    DeflatePipe pipe(dir.path(), files,
                     {.workers = 3, .whole = kPiece, .piece = kPiece, .max_pieces = 2});
    EXPECT_EQ(failure.refused(), 1);  // it asks no more after the first refusal
    if (allowed == 0) {
      auto d = Drain(pipe, 0);
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error().message(), util::ThreadStartError().message());
      continue;
    }
    for (size_t i = 0; i < data.size(); ++i) {
      auto d = Drain(pipe, i);
      ASSERT_TRUE(d.ok()) << d.error().message();
      EXPECT_EQ(d->stored ? d->stream : Inflate(d->stream), data[i]);
      EXPECT_EQ(d->size, data[i].size());
    }
  }
}

TEST(DeflatePipe, StopsWhenTheConsumerGivesUpHalfway) {
  TempDir dir;
  std::vector<PipeFile> files;
  for (int i = 0; i < 20; ++i) {
    std::string name = "f" + std::to_string(i);
    dir.Write(name, RandomBytes(200000, i));
    files.push_back({.name = name, .size = 200000});
  }
  DeflatePipe pipe(dir.path(), files,
                   {.workers = 3, .whole = kPiece, .piece = kPiece, .max_pieces = 3});
  char buf[100];
  ASSERT_TRUE(pipe.Stored(0).ok());
  ASSERT_TRUE(pipe.Read(0, buf, sizeof buf).ok());
  // Leaving the scope stops the reader (waiting for room) and the workers.
}

}  // namespace
}  // namespace th::zip
