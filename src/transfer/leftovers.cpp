#include "transfer/leftovers.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "transfer/export.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/log.h"

namespace th::transfer {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPackExt = ".thpack";
constexpr std::string_view kPart = ".part";
constexpr std::string_view kRecordPrefix = "importing-";
// In the server folder of an import until it has ended. No control file: the unpacking
// and the scrub of control files that follows it leave it alone.
constexpr std::string_view kMark = ".tarnhold-importing";
constexpr size_t kMaxRecordBytes = 64 << 10;

// The record of the import into `dir`, named after the folder so that its end finds it.
fs::path RecordOf(const std::string& dir) {
  const std::string key = util::Sha256Hex(dir).substr(0, 16);
  return fs::path(DefaultExportDir()) / (std::string(kRecordPrefix) + key);
}

bool IsRecordName(std::string_view name) {
  if (!name.starts_with(kRecordPrefix)) return false;
  const std::string_view key = name.substr(kRecordPrefix.size());
  return key.size() == 16 && key.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// "t" and digits: a task's id.
bool IsTaskID(std::string_view id) {
  return id.size() > 1 && id[0] == 't' &&
         id.find_first_not_of("0123456789", 1) == std::string_view::npos;
}

bool IsRegular(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsFolder(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder a record names when it is an unfinished import's: marked, or still empty
// (a kill between making it and marking it). Removes it, the mark last, so that a
// removal cut short is taken up again at the next start. Adds what went to `*removed`;
// false when the folder is still there and the record must stay.
bool RemoveUnfinished(const fs::path& record, int* removed) {
  auto text = util::ReadFile(record, kMaxRecordBytes);
  if (!text) return true;
  const fs::path dir(*text);
  if (!dir.is_absolute() || !IsFolder(dir)) return true;
  std::error_code ec;
  if (!IsRegular(dir / kMark)) {
    if (fs::is_empty(dir, ec) && !ec && fs::remove(dir, ec)) ++*removed;
    return true;
  }
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename() == kMark) continue;
    std::error_code rm;
    const auto n = fs::remove_all(it->path(), rm);
    if (!rm) *removed += static_cast<int>(n);
  }
  if (!ec) fs::remove(dir / kMark, ec);
  if (!ec) fs::remove(dir, ec);
  if (ec) {
    util::Logf("上次没有做完的交接包导入留下的文件夹没能删掉：{}（{}）", dir.string(),
               ec.message());
    return false;
  }
  *removed += 2;
  util::Logf("上次没有做完的交接包导入留下的文件夹已删掉：{}", dir.string());
  return true;
}

}  // namespace

std::string exportPartPath(const std::string& pack_name, const std::string& task_id) {
  return (fs::path(DefaultExportDir()) / fmt::format("{}-{}{}", pack_name, task_id, kPart))
      .string();
}

bool isExportPartName(std::string_view name) {
  if (util::IsAtomicTemp(name)) name = name.substr(0, name.rfind(util::kAtomicTempMark));
  if (!name.ends_with(kPart)) return false;
  name.remove_suffix(kPart.size());
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || !IsTaskID(name.substr(dash + 1))) return false;
  name = name.substr(0, dash);
  return name.size() > kPackExt.size() && name.ends_with(kPackExt);
}

Status makeImportFolder(const std::string& dir) {
  const fs::path record = RecordOf(dir);
  std::error_code ec;
  fs::create_directories(record.parent_path(), ec);
  if (ec) return Errorf("创建 {} 失败: {}", record.parent_path().string(), ec.message());
  // The record first: a kill at any later point leaves something the start can find.
  if (Status s = util::WriteFileAtomic(record, dir); !s) return s;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("创建服务器文件夹失败: {}", ec.message());
  const fs::path mark = fs::path(dir) / kMark;
  const int fd = ::open(mark.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Errorf("创建服务器文件夹失败: {}", util::ErrnoText(errno));
  ::close(fd);
  util::SyncDir(dir);
  return Ok();
}

void importFolderEnded(const std::string& dir) {
  std::error_code ec;
  fs::remove(fs::path(dir) / kMark, ec);
  util::SyncDir(dir);
  fs::remove(RecordOf(dir), ec);
}

int sweepTransferLeftovers() {
  const fs::path folder = DefaultExportDir();
  int removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsRegular(it->path())) continue;
    std::string_view base = name;
    if (util::IsAtomicTemp(base)) base = base.substr(0, base.rfind(util::kAtomicTempMark));
    // A record's own temporary names nothing yet: a kill came before the folder.
    const bool record = IsRecordName(base);
    if (record && base.size() == name.size() && !RemoveUnfinished(it->path(), &removed)) continue;
    if (record || isExportPartName(name)) {
      std::error_code rm;
      if (fs::remove(it->path(), rm)) ++removed;
    }
  }
  return removed;
}

}  // namespace th::transfer
