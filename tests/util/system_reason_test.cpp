// The reasons of failed system calls that the user reads.
#include "util/system_reason.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>

#include "support/scoped_temp_dir.h"

namespace th::util {
namespace {

namespace fs = std::filesystem;

TEST(SystemReason, CommonFailuresReadInChineseAndOthersKeepTheSystemsText) {
  struct Case {
    int err;
    std::string want;
  } cases[] = {
      {EPERM, "系统不允许这样操作（它可能被设为不可更改，或属于别的用户）"},
      {EACCES, "没有权限"},
      {ENOENT, "文件或文件夹不存在"},
      {ENOSPC, "磁盘空间不足"},
      {EROFS, "磁盘是只读的"},
      {EXDEV, "不能在两个磁盘（文件系统）之间直接移动"},
      {EPROTO, std::strerror(EPROTO)},  // no file failure: the system's text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(SystemReason(c.err), c.want);
    EXPECT_EQ(SystemReason(std::error_code(c.err, std::generic_category())), c.want);
    EXPECT_EQ(SystemReason(std::error_code(c.err, std::system_category())), c.want);
  }
  // An error of another kind keeps its own text.
  const auto other = std::make_error_code(std::future_errc::no_state);
  EXPECT_EQ(SystemReason(other), other.message());
}

// What std::filesystem reports comes out in Chinese too.
TEST(SystemReason, AFilesystemFailureReadsInChinese) {
  testsupport::ScopedTempDir dir;
  std::error_code ec;
  fs::rename(dir.path() / "missing", dir.path() / "there", ec);
  ASSERT_TRUE(ec);
  EXPECT_EQ(SystemReason(ec), "文件或文件夹不存在");
}

}  // namespace
}  // namespace th::util
