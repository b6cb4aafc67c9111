#include "main/second_start.h"

#include <fmt/format.h>

#include "app/run_lock.h"
#include "main/run.h"
#include "platform/desktop.h"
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
  if (!running || flags.nogui || !platform::HasDisplay()) return 1;
  // The page opens with the running program's token, as its own start does; the token
  // goes to the browser only, never into this start's output, which may be a shared log.
  const std::string url = running->token.empty()
                              ? fmt::format("http://127.0.0.1:{}/", running->port)
                              : StartURL(running->port, running->token);
  if (Status s = platform::OpenURL(url); !s) {
    util::Logf("没能用浏览器打开它的界面：{}", s.error().message());
  } else {
    util::LogLine("已经让浏览器打开它的界面。");
  }
  return 1;
}

}  // namespace th::main
