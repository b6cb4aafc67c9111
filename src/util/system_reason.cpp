#include "util/system_reason.h"

#include <cerrno>

#include "util/files.h"

namespace th::util {

namespace {

struct Reason {
  int err;
  const char* text;
};

constexpr Reason kReasons[] = {
    {EPERM, "系统不允许这样操作（它可能被设为不可更改，或属于别的用户）"},
    {EACCES, "没有权限"},
    {ENOENT, "文件或文件夹不存在"},
    {EEXIST, "已经有同名的文件或文件夹"},
    {ENOTDIR, "路径中有一段不是文件夹"},
    {EISDIR, "这是一个文件夹"},
    {ENOTEMPTY, "文件夹不是空的"},
    {ENOSPC, "磁盘空间不足"},
    {EDQUOT, "超出了磁盘配额"},
    {EFBIG, "文件太大"},
    {EROFS, "磁盘是只读的"},
    {EBUSY, "文件或文件夹正在被占用"},
    {ETXTBSY, "文件正在被运行的程序使用"},
    {EXDEV, "不能在两个磁盘（文件系统）之间直接移动"},
    {EIO, "磁盘读写出错"},
    {ENAMETOOLONG, "文件名太长"},
    {ELOOP, "链接太多层（可能链接到了自己）"},
    {EMFILE, "同时打开的文件太多"},
    {ENFILE, "同时打开的文件太多"},
    {ENOMEM, "内存不足"},
};

}  // namespace

std::string SystemReason(int err) {
  for (const auto& r : kReasons) {
    if (r.err == err) return r.text;
  }
  return ErrnoText(err);
}

std::string SystemReason(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return SystemReason(ec.value());
  }
  return ec.message();
}

}  // namespace th::util
