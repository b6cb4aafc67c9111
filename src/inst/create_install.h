// Running the Forge and NeoForge installers: the installer jar runs with the server's
// Java in server-install mode inside the server folder, as a hidden child in a process
// group of its own, up to three attempts of at most 40 minutes each. Its output goes
// to the task log, network trouble becomes retry notes, and its success line, its
// certificate failure and its exit code decide each attempt. Afterwards the launch
// target the installer produced is found.
//
// Everything runs on the calling task's thread; only the task's own lock is taken.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::platform {
class Process;
}
namespace th::tasks {
class Task;
}

namespace th::inst {

// What one installer run has printed so far.
struct installerSaid {
  bool success = false;  // a line held "installed successfully"
  bool cert = false;     // a line held "Failed to validate certificates"

  void line(std::string_view text);
  // The certificate failure when it was printed without the success line.
  std::optional<Error> err() const;
};

// The network-trouble reader of one run: one note per printed exception.
struct installerNet {
  std::string host;       // the last host seen in the output
  bool reported = false;  // the exception being printed has had its note

  // "连接超时", "连不上" or "" for one trimmed line.
  std::string line(std::string_view text);
};

// How the installer runs; Manager::RunInstaller fills it from its options.
struct InstallerRun {
  // "<mirror>/maven/" for "--mirror", or "" to pass none (download source "official").
  std::string mirror_maven;
  std::chrono::milliseconds attempt_limit{std::chrono::minutes(40)};
  std::chrono::milliseconds retry_pause{std::chrono::seconds(3)};
  // Told of every started installer (so that it dies with its owner); may be empty.
  std::function<void(const std::shared_ptr<platform::Process>&)> track;
};

// Up to three attempts; before the second and the third a log line, a retry note and
// a pause. A stopped `stop` ends at once with its error; three failures give
// "安装器多次运行失败：%w。..." wrapping the last one.
Status runInstaller(std::stop_token stop, tasks::Task& task, const InstallerRun& run,
                    const std::string& java, const std::string& dir, const std::string& installer);
// One attempt: "-jar <installer> --installServer ." (and "--mirror <url>") in `dir`.
Status runInstallerOnce(std::stop_token stop, tasks::Task& task, const InstallerRun& run,
                        const std::string& java, const std::string& dir,
                        const std::string& installer);

// The launch target an installation left in `dir`: a Forge, then a NeoForge
// "win_args.txt" under "libraries" ("args:<relative path>"), else the first
// "forge-*.jar" that is not an installer ("jar:<name>").
Result<std::string> locateLaunchTarget(const std::string& dir);
inline Result<std::string> LocateLaunchTarget(const std::string& dir) {
  return locateLaunchTarget(dir);
}

}  // namespace th::inst
