/*
 * Runs a Forge or NeoForge installer jar as a child process with piped output and judges each run
 * from its exit code and what its lines said. runInstaller repeats runInstallerOnce, which owns
 * one child, one deadline and two line readers: installerSaid collects the success and certificate
 * lines, and installerNet turns Java network exceptions into retry notes naming the last host
 * seen. locateLaunchTarget then scans the server folder in sorted name order, so the target it
 * picks does not depend on the order the system lists the folder.
 */
#include "inst/create_install.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "inst/not_started.h"
#include "platform/process.h"
#include "platform/process_lines.h"
#include "procutil/procutil.h"
#include "tasks/task.h"
#include "util/deadline.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

constexpr int kAttempts = 3;
constexpr size_t kMaxLine = 1 << 20;  // a longer line stops the reading
// The task log keeps this much of one installer line.
constexpr size_t kLogRunes = 2000;

const RE2& URLHostRe() {
  static const RE2 re(R"(https?://([^/\s"'<>]+))");
  return re;
}
const RE2& UnknownHostRe() {
  static const RE2 re(R"(UnknownHostException:\s*([A-Za-z0-9.-]+))");
  return re;
}
// The (?i) prefix makes the whole alternation case-insensitive, so "Timed Out" also counts as
// network trouble.
const RE2& NetTroubleRe() {
  static const RE2 re(
      R"((?i)SocketTimeoutException|timed out|ConnectException|UnknownHostException|NoRouteToHostException)");
  return re;
}

// These are lines of a Java stack trace that is still being printed. installerNet keeps its
// reported flag across them so that one exception gives one note.
bool ContinuesException(std::string_view line) {
  return line.starts_with("at ") || line.starts_with("Caused by") || line.starts_with("...") ||
         line.starts_with("Suppressed");
}

// A missing or unreadable folder gives an empty or partial list instead of an error, because the
// loop stops at the first error code.
std::vector<std::string> SortedEntries(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// "args:<base>/<version>/win_args.txt" for the first version folder holding one.
std::optional<std::string> ArgsFileUnder(const fs::path& dir, std::string_view base) {
  // Versions sort as strings, so "10.0" comes before "9.0". The first version folder in that order
  // that holds the file wins.
  for (const auto& version : SortedEntries(dir / base)) {
    std::string rel = fmt::format("{}/{}/win_args.txt", base, version);
    std::error_code ec;
    if (fs::exists(dir / rel, ec)) return "args:" + rel;
  }
  return std::nullopt;
}

}  // namespace

void installerSaid::line(std::string_view text) {
  // Both checks are plain substring matches that only ever set their flag, so once a line sets a
  // flag it stays true for the rest of the run.
  if (text.find("installed successfully") != std::string_view::npos) success = true;
  if (text.find("Failed to validate certificates") != std::string_view::npos) cert = true;
}

std::optional<Error> installerSaid::err() const {
  // A certificate failure counts only when the success line never came. A run that printed both
  // still passes.
  if (cert && !success) {
    return Error("安装器连不上 Forge 的服务器（证书校验没过），什么都没装就退出了");
  }
  return std::nullopt;
}

std::string installerNet::line(std::string_view text) {
  std::string found;
  // The exception pattern is tried only when the line has no URL. host keeps the last match across
  // lines, so a note can name a host that was printed earlier.
  if (RE2::PartialMatch(text, URLHostRe(), &found) ||
      RE2::PartialMatch(text, UnknownHostRe(), &found)) {
    host = found;
  }
  // Any line that does not continue a stack trace re-arms the note. For example,
  // "ConnectException", then "at ...", then "Caused by: ... timed out" gives one note, not two.
  if (!ContinuesException(text)) reported = false;
  if (reported || !RE2::PartialMatch(text, NetTroubleRe())) return "";
  reported = true;
  bool timeout = util::ToLowerASCII(text).find("timed out") != std::string::npos ||
                 text.find("SocketTimeoutException") != std::string_view::npos;
  return timeout ? "连接超时" : "连不上";
}

Status runInstaller(std::stop_token stop, tasks::Task& task, const InstallerRun& run,
                    const std::string& java, const std::string& dir, const std::string& installer) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (attempt > 1) {
      task.Logf("安装器第 {} 次重试（多为瞬时网络问题，已下载的库会被复用）...", attempt);
      task.NetRetry("", fmt::format("安装器出错退出，第 {} 次重试", attempt));
      // The pause comes before the attempt. If stop fires during the pause, SleepFor returns false
      // and the whole run ends as canceled.
      if (!util::SleepFor(stop, run.retry_pause)) return ErrCanceled;
    }
    Status st = runInstallerOnce(stop, task, run, java, dir, installer);
    if (st) return Ok();
    // A failure caused by the caller's stop is reported as cancellation and is not retried.
    if (stop.stop_requested()) return ErrCanceled;
    last = st.error();
  }
  // last is always set here: the loop runs at least once, and the only way it leaves early is by
  // returning.
  return Error::Wrap(
      fmt::format("安装器多次运行失败：{}。请查看服务器文件夹里的 installer.jar.log，"
                  "或在「设置 → 下载与网络」中切换下载源后重试。",
                  last->message()),
      *last);
}

Status runInstallerOnce(std::stop_token stop, tasks::Task& task, const InstallerRun& run,
                        const std::string& java, const std::string& dir,
                        const std::string& installer) {
  // The deadline's token fires at attempt_limit or when stop fires. If started() fails, no
  // installer was launched.
  util::Deadline limit(stop, run.attempt_limit);
  if (const Status& s = limit.started(); !s) return WrapNotStarted("运行安装器", s.error());
  platform::ProcessSpec installer_run{
      .program = java,
      .args = {"-jar", installer, "--installServer", "."},
      .dir = dir,
      .env = procutil::CleanEnv(),
      .output_pipe = true,
  };
  if (!run.mirror_maven.empty()) {
    installer_run.args.push_back("--mirror");
    installer_run.args.push_back(run.mirror_maven);
  }
  procutil::HideWindow(installer_run);
  auto started = platform::StartProcess(installer_run);
  if (!started) {
    return Error::Wrap("无法启动安装器: " + started.error().message(), started.error());
  }
  std::shared_ptr<platform::Process> child = std::move(*started);
  // track sees the child before any output is read, so its owner can end it from then on.
  if (run.track) run.track(child);
  // At the limit (or when the caller stops) the whole process group goes, which also
  // ends its output.
  std::stop_callback kill(limit.token(), [&child] { (void)child->Kill(); });

  installerSaid said;
  installerNet net;
  bool complete = true;
  platform::LineReader reader(child->output_fd(), kMaxLine);
  std::string raw;
  while (reader.Next(&raw)) {
    // From here the rest of the output is read without logging so the child can keep writing to
    // the pipe, and the success and certificate checks stop applying.
    if (raw.size() >= kMaxLine) {
      task.Logf("⚠ 安装器的输出没有读完（{}），装没装成只能看它的退出码", "有一行超过了 1 MiB");
      complete = false;
      while (reader.Next(&raw)) {
      }
      break;
    }
    // Matching runs on the trimmed, valid UTF-8 text, so blank lines are skipped and the patterns
    // see what the log shows.
    std::string line = util::ToValidUTF8(util::TrimSpace(raw));
    if (line.empty()) continue;
    task.Logf("[安装器] {}", util::TruncateRunes(line, kLogRunes));
    said.line(line);
    if (std::string note = net.line(line); !note.empty()) task.NetRetry(net.host, note);
  }

  platform::ExitStatus exit = child->Wait();
  if (!exit.ok()) {
    std::string why = exit.Text();
    // The deadline token also fires on the caller's stop, so only a clear stop means the time
    // limit ran out. duration_cast truncates: a limit of 90 seconds reads as 1 minute.
    if (limit.token().stop_requested() && !stop.stop_requested()) {
      why =
          fmt::format("运行超过 {} 分钟，已被结束",
                      std::chrono::duration_cast<std::chrono::minutes>(run.attempt_limit).count());
    }
    return Error::Wrap("安装器退出异常: " + why, Error(why));
  }
  // When output went unread, the exit code alone decides: a clean exit passes without the
  // certificate or success checks.
  if (!complete) return Ok();
  if (auto err = said.err()) return *err;
  if (!said.success) {
    task.Log("⚠ 安装器正常退出了，但没有看到它说安装成功。服务器开不起来的话，删掉这台重新建一次");
  }
  return Ok();
}

Result<std::string> locateLaunchTarget(const std::string& dir) {
  // Forge comes before NeoForge, and both come before a jar at the top of the folder. The first
  // hit returns.
  if (auto t = ArgsFileUnder(dir, "libraries/net/minecraftforge/forge")) return *t;
  if (auto t = ArgsFileUnder(dir, "libraries/net/neoforged/neoforge")) return *t;
  for (const auto& name : SortedEntries(dir)) {
    if (name.starts_with("forge-") && name.ends_with(".jar") &&
        name.find("installer") == std::string::npos) {
      return "jar:" + name;
    }
  }
  return Error("安装器未生成可识别的服务端启动文件，请查看服务器文件夹中的 installer.log");
}

}  // namespace th::inst
