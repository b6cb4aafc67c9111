/*
 * Refuses a start on a data folder whose run lock another process holds. It reads that program's
 * run record, logs which process and address hold the folder, and may ask it to open its own page.
 * ShowPageOnRequest is what the running program does with that request. Every refused start
 * returns 1.
 */
#include "main/second_start.h"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <optional>

#include "app/run_lock.h"
#include "platform/desktop.h"
#include "util/files.h"
#include "util/log.h"

namespace th::main {

std::string AlreadyRunningText(const std::string& root, int pid, int port) {
  const std::string where = port > 0
                                ? fmt::format("，进程 {}，界面地址 http://127.0.0.1:{}/", pid, port)
                                : "（它的地址还没记下，可能正在启动）";
  return fmt::format(
      "Tarnhold 已经在运行：数据文件夹 {} 正被另一个 Tarnhold 使用{}。同一个数据文件夹只能运行一个 "
      "Tarnhold，这次启动没有改动任何东西，直接退出。",
      root, where);
}

int RefuseSecondStart(const std::string& root, const Flags& flags) {
  const std::optional<app::RunningProgram> running = app::ReadRunRecord(root);
  util::LogLine(running ? AlreadyRunningText(root, running->pid, running->port)
                        : AlreadyRunningText(root, 0, 0));
  // Without a record there is no pid to signal.
  if (!running || flags.nogui || !platform::HasDisplay()) return 1;
  if (!running->opens_page) {
    util::LogLine(
        "它运行在没有图形界面的环境里，没法替你打开界面：请在浏览器中打开它启动时给出的完整地址"
        "（带 token 的那一行）。");
    return 1;
  }
  // The record names the process that holds the lock file open, so the request cannot
  // reach another program that got the id of one that ended.
  if (::kill(running->pid, SIGUSR1) != 0) {
    // A failed signal is only logged; the exit code stays 1.
    util::Logf("没能请它打开界面：{}", util::ErrnoText(errno));
  } else {
    util::LogLine("已请它在浏览器中打开界面。");
  }
  return 1;
}

void ShowPageOnRequest(const std::string& url) {
  if (!platform::HasDisplay()) {
    util::LogLine("又一次启动请本程序打开界面，可这里没有图形界面可用");
    return;
  }
  if (Status s = platform::OpenURL(url); !s) {
    util::Logf("又一次启动请本程序打开界面，没能打开浏览器：{}", s.error().message());
  }
}

}  // namespace th::main
