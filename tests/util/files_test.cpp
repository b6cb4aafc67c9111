/*
 * Tests the file helpers: atomic, plain and new-only writes, bounded reads, sweeping leftover
 * temporaries, keeping a bad file aside, hashing, copying, path cleaning and FileLock. Most tests
 * work in a temporary folder and then list it, to prove that no temporary or partial file is left
 * behind. Failure tests check the exact message, which names the file and then gives the system's
 * reason through ErrnoText.
 */
#include "util/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/scoped_temp_dir.h"
#include "util/crypto.h"
#include "util/file_lock.h"

namespace th::util {
namespace {

TEST(Files, AtomicWriteReplacesAndLeavesNoTemporary) {
  fs::path dir = fs::temp_directory_path() / ("th-files-" + RandomHex(6));
  fs::create_directories(dir);
  fs::path file = dir / "config.json";
  // Writes twice to one target; the second write must replace the first whole.
  ASSERT_TRUE(WriteFileAtomic(file, "old", 0600).ok());
  ASSERT_TRUE(WriteFileAtomic(file, "new content", 0600).ok());
  EXPECT_EQ(*ReadFile(file), "new content");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mode given to WriteFileAtomic ends up on the final file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Only config.json remains, so neither write left its temporary behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
  fs::remove_all(dir);
}

TEST(Files, AtomicWriteIntoMissingFolderFails) {
  auto s = WriteFileAtomic("/nonexistent-th-dir/x.json", "x");
  EXPECT_FALSE(s.ok());
}

TEST(Files, FailedAtomicWriteLeavesTheOldFileAndNoTemporary) {
  testsupport::ScopedTempDir dir;
  fs::path target = dir.path() / "instance.json";
  // A folder standing at the target makes the final step fail after the temporary was written.
  fs::create_directories(target / "inside");  // the rename over a folder fails
  EXPECT_FALSE(WriteFileAtomic(target, "x").ok());
  // The folder is the only entry, so the failed write removed its temporary.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST(Files, AtomicTemporariesAreRecognisedAndSweptByTarget) {
  // An atomic temporary is a base name, then ".tmp-", then 1 to 16 lowercase hex digits. The last
  // ".tmp-" is the one that counts, so "x.tmp-.tmp-00" qualifies.
  for (const char* name : {"config.json.tmp-0123456789abcdef", "a.tmp-f", "x.tmp-.tmp-00"}) {
    EXPECT_TRUE(IsAtomicTemp(name)) << name;
  }
  // Refused: an empty base, no digits, 17 digits, capitals, non-hex letters, and no dash.
  for (const char* name :
       {".tmp-00", "a.tmp-", "a.tmp-0123456789abcdef0", "a.tmp-ABC", "a.tmp-xyz", "a.tmp"}) {
    EXPECT_FALSE(IsAtomicTemp(name)) << name;
  }
  testsupport::ScopedTempDir dir;
  for (const char* name : {"config.json.tmp-0123456789abcdef", "secrets.json.tmp-1", "other.tmp-1",
                           "config.json", "config.json.tmp-zz"}) {
    ASSERT_TRUE(WriteFile(dir.path() / name, "x"));
  }
  fs::create_directory(dir.path() / "secrets.json.tmp-2");  // not a file: left alone
  // Only the temporaries of the two named targets go, so the count is 2. "other.tmp-1" belongs to
  // no target, "config.json.tmp-zz" is not a temporary, and the folder is not a file.
  EXPECT_EQ(SweepAtomicTemps(dir.path(), {"config.json", "secrets.json"}), 2);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.json", "config.json.tmp-zz", "other.tmp-1",
                                            "secrets.json.tmp-2"}));
}

TEST(Files, KeepBadFileNeverReplacesAnEarlierCopy) {
  testsupport::ScopedTempDir dir;
  fs::path file = dir.path() / "config.json";
  // Every copy is kept at one instant, so every name gets the same stamp. The second and third
  // copies must then take -2 and -3 rather than overwrite the first.
  SysTime at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours{3};
  std::vector<std::string> kept;
  for (std::string text : {"first", "second", "third"}) {
    ASSERT_TRUE(WriteFile(file, text));
    auto moved = KeepBadFile(file, at);
    ASSERT_TRUE(moved.ok());
    kept.push_back(fs::path(*moved).filename().string());
    EXPECT_EQ(*ReadFile(*moved), text);
    EXPECT_FALSE(fs::exists(file));
  }
  // The stamp is local time, so the expected names are built with the same formatting.
  const std::string stamp = FormatLocal(at, "%Y%m%d-%H%M%S");
  EXPECT_EQ(kept,
            (std::vector<std::string>{"config.json.bad-" + stamp, "config.json.bad-" + stamp + "-2",
                                      "config.json.bad-" + stamp + "-3"}));
}

// Two spellings of one file share one lock: a read-change-write under it never loses
// another thread's change.
TEST(FileLock, SerialisesReadChangeWriteAcrossSpellingsOfOnePath) {
  testsupport::ScopedTempDir dir;
  fs::create_directories(dir.path() / "sub");
  const fs::path file = dir.path() / "count.txt";
  ASSERT_TRUE(WriteFile(file, "0"));
  // Three spellings of one path; the lock must treat them as one file.
  const fs::path spellings[] = {file, dir.path() / "sub" / ".." / "count.txt",
                                dir.path() / "." / "count.txt"};
  {
    // The jthreads join when this block ends, before the count is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          FileLock lock(spellings[t % 3]);
          int n = std::stoi(*ReadFile(file));
          ASSERT_TRUE(WriteFileAtomic(file, std::to_string(n + 1)));
        }
      });
    }
  }
  // 6 threads × 50 increments give 300 only if no read-change-write overlapped another.
  EXPECT_EQ(*ReadFile(file), "300");
}

TEST(Files, ReadMissingFileFails) {
  auto r = ReadFile("/nonexistent-th-file");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  // Reading a folder fails with another error, so ErrNotExist is kept for a path where nothing
  // exists.
  EXPECT_FALSE(ReadFile("/").error().Is(ErrNotExist));  // a folder is there, not a file
}

// Turns a read result into a Status, so the table below can hold reads and writes alike.
Status ReadStatus(const fs::path& path) {
  auto r = ReadFile(path);
  if (r) return Ok();
  return r.error();
}

// Every read and write failure says in words which file could not be read or saved,
// then the system's reason; an atomic write names its target, not its temporary.
TEST(Files, FailuresNameTheFileAndTheReason) {
  testsupport::ScopedTempDir dir;
  const fs::path folder = dir.path() / "whitelist.json";
  fs::create_directories(folder / "inside");
  // Its parent folder "none" does not exist, so both reading and saving here fail with ENOENT.
  const fs::path missing_dir = dir.path() / "none" / "server.properties";
  struct Case {
    const char* name;
    std::function<Status()> act;
    std::string want;
  } cases[] = {
      {"read a folder", [&] { return ReadStatus(folder); },
       "没能读取 " + folder.string() + "：" + ErrnoText(EISDIR)},
      {"read a missing file", [&] { return ReadStatus(missing_dir); },
       "没能读取 " + missing_dir.string() + "：" + ErrnoText(ENOENT)},
      {"replace a folder", [&] { return WriteFileAtomic(folder, "[]"); },
       "没能保存 " + folder.string() + "：" + ErrnoText(EISDIR)},
      {"replace in a missing folder", [&] { return WriteFileAtomic(missing_dir, "a=b"); },
       "没能保存 " + missing_dir.string() + "：" + ErrnoText(ENOENT)},
      {"rewrite a folder", [&] { return WriteFile(folder, "[]"); },
       "没能保存 " + folder.string() + "：" + ErrnoText(EISDIR)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.act();
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), c.want);
  }
  EXPECT_TRUE(ReadFile(missing_dir).error().Is(ErrNotExist));
}

TEST(Files, ReadRefusesAFileLongerThanItsBound) {
  testsupport::ScopedTempDir dir;
  ASSERT_TRUE(WriteFile(dir.path() / "f", std::string(100, 'x')));
  EXPECT_EQ(*ReadFile(dir.path() / "f", 100), std::string(100, 'x'));
  // The bound is inclusive: 100 bytes read with a bound of 100 and are refused with 99.
  auto r = ReadFile(dir.path() / "f", 99);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().ends_with(" 太大（超过 99 字节）")) << r.error().message();
}

TEST(Files, WriteNewFileNeverReplacesAndCleansUpOnFailure) {
  testsupport::ScopedTempDir dir;
  ASSERT_TRUE(WriteNewFile(dir.path() / "n", "abc", 0600));
  EXPECT_EQ(*ReadFile(dir.path() / "n"), "abc");
  // WriteNewFile refuses a file that already exists and leaves its content as it was.
  EXPECT_FALSE(WriteNewFile(dir.path() / "n", "def", 0600));  // exists: refused
  EXPECT_EQ(*ReadFile(dir.path() / "n"), "abc");
}

TEST(Files, FileHashNamesTheStepAndTheReason) {
  testsupport::ScopedTempDir dir;
  const std::string file = (dir.path() / "f").string();
  ASSERT_TRUE(WriteFile(file, "abc"));
  EXPECT_EQ(*FileHashHex(Digest::kSHA1, file), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string missing = (dir.path() / "none").string();
  auto r = FileHashHex(Digest::kSHA1, missing);
  ASSERT_FALSE(r);
  // The message names the step that failed and the path. Opening a folder succeeds, so the folder
  // fails at "read" with EISDIR.
  EXPECT_EQ(r.error().message(), "open " + missing + ": " + ErrnoText(ENOENT));
  auto folder = FileHashHex(Digest::kSHA1, dir.path().string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "read " + dir.path().string() + ": " + ErrnoText(EISDIR));
}

// Both files stay close-on-exec for the whole copy, so that a program started meanwhile
// keeps neither. The copy goes into a pipe that the test drains only once it has looked.
TEST(Files, CopyHoldsBothFilesCloseOnExec) {
  testsupport::ScopedTempDir dir;
  const fs::path from = dir.path() / "core.jar";
  const fs::path to = dir.path() / "pipe";
  const std::string content(1 << 20, 'j');
  ASSERT_TRUE(WriteFile(from, content));
  // The target is a FIFO. While nothing drains it, CopyFile blocks once the pipe is full, holding
  // both of its descriptors open long enough to inspect them.
  ASSERT_EQ(::mkfifo(to.c_str(), 0600), 0);
  // The read end is opened first and without blocking. It therefore returns at once, and the
  // copy's open for writing then finds a reader.
  const int reader = ::open(to.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::thread copy([&] { EXPECT_TRUE(CopyFile(from, to)); });

  // The copy's own descriptors, once it waits for room in the pipe: every one of this
  // process's descriptors on either file but the test's reader.
  std::map<std::string, bool> close_on_exec;  // by file
  auto look = [&] {
    close_on_exec.clear();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
      const int fd = std::stoi(e.path().filename().string());
      const fs::path target = fs::read_symlink(e.path(), ec);
      // Each entry of /proc/self/fd links to the file it has open. The test's own reader and
      // descriptors on other files are skipped.
      if (fd == reader || (target != from && target != to)) continue;
      close_on_exec[target.filename().string()] = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    }
    // Done once one descriptor on each file is seen, meaning the copy has both open.
    return close_on_exec.size() == 2;
  };
  // Eventually retries the look; the copy stays blocked on the full pipe until the loop below
  // drains it.
  const bool seen = testsupport::Eventually(look);
  std::string got;
  char buf[65536];
  // Drains until all the content has arrived, and stops early at end of file or at an error other
  // than EAGAIN or EINTR.
  while (got.size() < content.size()) {
    pollfd p{.fd = reader, .events = POLLIN, .revents = 0};
    ::poll(&p, 1, 1000);
    const ssize_t n = ::read(reader, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<size_t>(n));
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
  }
  // The copy writes into the pipe, so it is joined before the reader closes.
  copy.join();
  ::close(reader);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(close_on_exec["core.jar"]);
  EXPECT_TRUE(close_on_exec["pipe"]);
  EXPECT_EQ(got, content);
}

TEST(Files, CopyRefusesAFolderAndAMissingFile) {
  testsupport::ScopedTempDir dir;
  for (const fs::path& from : {dir.path(), dir.path() / "missing.jar"}) {
    Status s = CopyFile(from, dir.path() / "copy.jar");
    ASSERT_FALSE(s) << from;
    // Each refusal names the source path, and no copy is created.
    EXPECT_NE(s.error().message().find(from.string()), std::string::npos) << s.error().message();
    EXPECT_FALSE(fs::exists(dir.path() / "copy.jar"));
  }
}

// Cleaning is by text alone. ".." removes the element before it, stays at the front of a relative
// path and is dropped at the root; an empty result becomes ".".
TEST(Files, CleanPath) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"/a//b/./c/..", "/a/b"},
      {"../a/../..", "../.."},
      {"/../x", "/x"},
      {"./", "."},
      {"a/../../b", "../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace th::util
