#include "platform/process_tree.h"

#include <charconv>
#include <system_error>

#include "platform/system_info.h"
#include "util/files.h"

namespace th::platform {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxAncestors = 4096;

// The text after the name in /proc/<pid>/stat: "S 1 ..." (state, parent, ...). The name
// is the part in the outermost parentheses, so the last ')' ends it.
std::string_view AfterName(std::string_view stat) {
  auto close = stat.rfind(')');
  if (close == std::string_view::npos) return {};
  stat.remove_prefix(close + 1);
  while (!stat.empty() && stat.front() == ' ') stat.remove_prefix(1);
  return stat;
}

std::string ReadStat(pid_t pid, const fs::path& proc) {
  if (pid <= 0) return "";
  auto text = util::ReadFile(proc / std::to_string(pid) / "stat", 64 * 1024);
  return text ? *text : "";
}

// The process number `skip` fields after the state in a stat text (1: the parent, 2: the
// process group), 0 when the text does not have one.
pid_t PidAfterState(std::string_view stat, int skip) {
  std::string_view rest = AfterName(stat);
  for (int i = 0; i < skip; ++i) {
    auto blank = rest.find(' ');
    if (blank == std::string_view::npos) return 0;
    rest.remove_prefix(blank + 1);
  }
  pid_t n = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || (end != rest.data() + rest.size() && *end != ' ' && *end != '\n'))
    return 0;
  return n < 0 ? 0 : n;
}

}  // namespace

std::string processPath(pid_t pid, const fs::path& proc) {
  if (pid <= 0) return "";
  auto exe = ExecutableOf((proc / std::to_string(pid) / "exe").string());
  return exe ? *exe : std::string();
}

pid_t ParentPidOfStat(std::string_view stat) { return PidAfterState(stat, 1); }

pid_t ParentPid(pid_t pid, const fs::path& proc) { return ParentPidOfStat(ReadStat(pid, proc)); }

pid_t processGroup(pid_t pid, const fs::path& proc) {
  return PidAfterState(ReadStat(pid, proc), 2);
}

bool IsSameOrDescendant(pid_t pid, pid_t ancestor, const fs::path& proc) {
  if (pid <= 0 || ancestor <= 0) return false;
  for (int step = 0; step < kMaxAncestors && pid > 0; ++step) {
    if (pid == ancestor) return true;
    if (pid == 1) return false;
    pid = ParentPid(pid, proc);
  }
  return false;
}

bool ProcessRunning(pid_t pid, const fs::path& proc) {
  const std::string stat = ReadStat(pid, proc);
  std::string_view rest = AfterName(stat);
  if (rest.empty()) return false;
  return rest.front() != 'Z' && rest.front() != 'X';
}

}  // namespace th::platform
