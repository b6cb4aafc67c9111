// Log4j mitigation: the game maker's published flags for servers before 1.18.1, and
// its logging configuration file for servers before 1.17, fetched and verified.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "dl/fetch.h"
#include "inst/launch.h"
#include "inst/manager.h"
#include "mcsrc/sources.h"
#include "tasks/task.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

constexpr int64_t kLog4jMinSize = 100;

// Keeps each flag at most once, so running the mitigation again adds nothing twice.
void AppendOnce(std::vector<std::string>& args, std::string_view flag) {
  if (std::find(args.begin(), args.end(), flag) == args.end()) args.emplace_back(flag);
}

}  // namespace

bool IsLog4jFlag(std::string_view arg) { return arg == kNoLookupsFlag || arg == kLog4jConfigFlag; }

// When the options give no Sources, one process-wide instance with default options is used. It is
// created on first use and never freed.
mcsrc::Sources& Manager::sources() const {
  if (options_.create.sources != nullptr) return *options_.create.sources;
  static mcsrc::Sources* shared = new mcsrc::Sources(mcsrc::Sources::Options{});
  return *shared;
}

// The same SHA-1 both names the object in the download path and is the digest the file written
// into dir must match.
Status Manager::fetchLog4jXML(std::stop_token stop, const std::string& dir) {
  const mcsrc::Endpoints& ep = sources().endpoints();
  dl::Request req{
      .URLs = sources().URLPair(fmt::format("{}/v1/objects/{}/{}", ep.download_host,
                                            ep.log4j_config_sha1, kLog4jConfigFile)),
      .Dest = (fs::path(dir) / kLog4jConfigFile).string(),
      .SHA1 = ep.log4j_config_sha1,
      .MinSize = kLog4jMinSize,
      .Client = options_.create.client,
      .IdleLimit = options_.create.fetch_idle,
      .PauseUnit = options_.create.fetch_pause,
  };
  return dl::Fetch(stop, nullptr, std::move(req));
}

Status Manager::applyLog4jMitigation(std::stop_token stop, tasks::Task& task, Settings& s,
                                     const std::string& dir) {
  // Version comparisons come from sources(), and a lookup failure aborts. For example, "1.16.5"
  // gets the lookups flag and then the config file, "1.17.1" only the flag, and "1.18.1" nothing.
  auto fixed = sources().NewerOrEqual(stop, s.MC, "1.18.1");
  if (!fixed) return fixed.error();
  if (*fixed) return Ok();
  AppendOnce(s.ExtraJVM, kNoLookupsFlag);
  auto newer = sources().NewerOrEqual(stop, s.MC, "1.17");
  if (!newer) return newer.error();
  if (*newer) return Ok();
  // A failed download is logged and the run still succeeds. The config flag is added only after
  // the file is in place.
  if (Status got = fetchLog4jXML(stop, dir); !got) {
    task.Logf("log4j 防护配置下载失败（不影响开服，仅安全性降低）: {}", got.error().message());
    return Ok();
  }
  AppendOnce(s.ExtraJVM, kLog4jConfigFlag);
  task.Log("已启用 log4shell 漏洞缓解（Mojang 官方方案）");
  return Ok();
}

Status Manager::ApplyLog4jMitigation(std::stop_token stop, tasks::Task& task, Settings& s,
                                     const std::string& dir) {
  // Runs on a copy with no extra flags, so probe.ExtraJVM holds only the flags that apply.
  // withJVMFlags then combines them with the current flags.
  Settings probe = s;
  probe.ExtraJVM.clear();
  Status st = applyLog4jMitigation(stop, task, probe, dir);
  s.ExtraJVM = withJVMFlags(s.ExtraJVM, probe.ExtraJVM);
  return st;
}

void Manager::restoreLog4jXML(std::stop_token stop, tasks::Task& task, const Settings& s,
                              const std::string& dir) {
  // Only settings that already carry the config flag fetch the file again. A failed fetch is only
  // warned about.
  if (std::find(s.ExtraJVM.begin(), s.ExtraJVM.end(), kLog4jConfigFlag) == s.ExtraJVM.end()) {
    return;
  }
  if (Status got = fetchLog4jXML(stop, dir); !got) {
    task.Logf(
        "⚠ 没能确认 log4j 防护配置是官方的那一份（{}）。联网以后可以删掉服务器文件夹里的 {} "
        "再重新导入",
        got.error().message(), kLog4jConfigFile);
  }
}

}  // namespace th::inst
