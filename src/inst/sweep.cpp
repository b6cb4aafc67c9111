#include "inst/sweep.h"

#include <algorithm>
#include <span>

#include "util/files.h"
#include "util/log.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// The files of a server folder that this program writes whole.
constexpr std::string_view kWholeFiles[] = {"instance.json",
                                            "server.properties",
                                            "whitelist.json",
                                            "ops.json",
                                            "banned-players.json",
                                            "banned-ips.json",
                                            "run.bat",
                                            "run.sh",
                                            "user_jvm_args.txt",
                                            "eula.txt",
                                            "fabric-server-launcher.properties"};
// Fixed temporary names of earlier versions.
constexpr std::string_view kLegacyTemps[] = {"instance.json.tmp", "server.properties.tmp"};

bool IsOneOf(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// A temporary file that an interrupted write of this program left in a server folder.
bool IsLeftTemp(std::string_view name) {
  if (!util::IsAtomicTemp(name)) return IsOneOf(name, kLegacyTemps);
  return IsOneOf(name.substr(0, name.rfind(util::kAtomicTempMark)), kWholeFiles);
}

bool IsRegularFile(const fs::directory_entry& e) {
  std::error_code ec;
  return e.symlink_status(ec).type() == fs::file_type::regular;
}

bool Remove(const fs::path& p, int* removed) {
  std::error_code ec;
  if (fs::remove(p, ec)) ++*removed;
  return !ec;
}

}  // namespace

bool isBackupPartName(std::string_view name) {
  constexpr std::string_view kPart = ".zip.part";
  if (name.size() > kPart.size() && name.ends_with(kPart)) return true;
  // The zip writer's own temporary beside the part file (named as every whole-file
  // write of the program names its own), which a kill leaves at its full size.
  if (util::IsAtomicTemp(name)) {
    std::string_view part = name.substr(0, name.rfind(util::kAtomicTempMark));
    return part.size() > kPart.size() && part.ends_with(kPart);
  }
  // libzip writes the archive to "<name>.XXXXXX" and renames it at the end.
  size_t at = name.rfind(kPart);
  if (at == std::string_view::npos || at == 0 || name.size() != at + kPart.size() + 7 ||
      name[at + kPart.size()] != '.') {
    return false;
  }
  for (char c : name.substr(at + kPart.size() + 1)) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return false;
  }
  return true;
}

int sweepServerTemps(const fs::path& dir, const std::vector<std::string>& backup_dirs) {
  // One listing of the folder finds every kind: start-up runs this for every server.
  int removed = 0;
  std::error_code list_ec;
  for (fs::directory_iterator it(dir, list_ec), end; !list_ec && it != end; it.increment(list_ec)) {
    if (IsLeftTemp(it->path().filename().string()) && IsRegularFile(*it)) {
      Remove(it->path(), &removed);
    }
  }
  for (const auto& folder : backup_dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (isBackupPartName(it->path().filename().string()) && IsRegularFile(*it)) {
        Remove(it->path(), &removed);
      }
    }
  }
  return removed;
}

}  // namespace th::inst
