// The runtime file through which the stdio bridge finds the running program, and the
// liveness test it applies to the process the file names.
#include <unistd.h>

#include <cerrno>

#include "mcp/service.h"
#include "util/files.h"
#include "util/log.h"

namespace th::mcp {

namespace fs = std::filesystem;

namespace {

constexpr char kRuntimeFile[] = "runtime.json";

}  // namespace

void Service::writeRuntime() const {
  int port = 0;
  {
    std::lock_guard lock(mu_);
    port = port_;
  }
  if (port == 0) return;
  OrderedJson j = OrderedJson::object();
  j["v"] = 1;
  j["pid"] = static_cast<int>(::getpid());
  j["port"] = port;
  if (!exe_.empty()) j["exe"] = exe_;
  if (!version_.empty()) j["version"] = version_;
  j["started"] = util::FormatRFC3339(clock_->Now());
  std::error_code ec;
  fs::create_directories(dir_, ec);
  th::Status st = ec ? Errorf("创建 {} 失败: {}", dir_.string(), ec.message())
                     : util::WriteFileAtomic(dir_ / kRuntimeFile, util::Dump(j, 2), 0600);
  if (!st) util::Logf("写 MCP 运行时文件失败: {}", st.error().message());
}

void Service::removeRuntime() const {
  const fs::path path = dir_ / kRuntimeFile;
  auto text = util::ReadFile(path);
  if (!text) return;
  // A file naming another process belongs to a copy started later from the same folder.
  auto j = util::ParseJSON(*text);
  if (j && j->is_object()) {
    auto pid = j->find("pid");
    if (pid != j->end() && pid->is_number_integer() && pid->get<int64_t>() != ::getpid()) return;
  }
  std::error_code ec;
  fs::remove(path, ec);
}

th::Status processAlive(int pid, const fs::path& dir) {
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  if (pid <= 0 || !fs::is_directory(proc, ec)) return Errorf("进程 {} 不在了", pid);
  // The state is the field after the parenthesised command name, which may hold blanks.
  std::string line = util::ReadFile(proc / "stat", 4096).value_or("");
  line = line.substr(0, line.find('\n'));
  if (size_t close = line.rfind(')'); close != std::string::npos && close + 2 < line.size()) {
    const char state = line[close + 2];
    if (state == 'Z' || state == 'X') return Errorf("进程 {} 已经退出", pid);
  }
  fs::path exe = fs::read_symlink(proc / "exe", ec);
  if (ec) return Errorf("查不到进程 {} 的程序路径：{}", pid, ec.message());
  // Folders are compared as the file system names them: case matters here.
  if (util::CleanPath(exe.parent_path().string()) != util::CleanPath(dir.string())) {
    return Errorf("进程 {} 不是这个文件夹下的 Tarnhold（{}）", pid, exe.string());
  }
  return Ok();
}

}  // namespace th::mcp
