// A tiny demo operation set and a temporary data root for the registry tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ops/registry.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::ops::testing {

namespace fs = std::filesystem;

// A unique folder removed at the end of the test.
class TempDir {
 public:
  TempDir() : path_(fs::temp_directory_path() / ("th-ops-" + util::RandomHex(8))) {
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Calls and arguments seen by the demo operations.
struct Seen {
  std::atomic<int> runs{0};
  std::mutex mu;
  std::vector<std::string> args;
  std::vector<Caller> callers;
  std::vector<std::optional<Facts>> confirmed;
  std::string state = "stopped";  // the fact the previews report

  void Note(const Context& ctx, const Caller& c, const Args& a) {
    std::lock_guard lock(mu);
    ++runs;
    args.push_back(a.text());
    callers.push_back(c);
    confirmed.push_back(ConfirmedPre(ctx));
  }
  std::string State() {
    std::lock_guard lock(mu);
    return state;
  }
};

inline Op Demo(std::string name, std::string title, Level level, Seen* seen) {
  Op op;
  op.Name = std::move(name);
  op.Title = std::move(title);
  op.Level = level;
  op.Run = [seen](const Context& ctx, const Caller& c, const Args& a) -> Output {
    seen->Note(ctx, c, a);
    return OrderedJson("ok");
  };
  return op;
}

// The demo set: a read, an in-game read, a write with a preview and facts, a dangerous
// write, a human-only write with a consent box, a local-only write, a failing write and a
// no-log write.
inline void RegisterDemo(Registry* reg, Seen* seen) {
  reg->Register(Demo("demo.info", "查看信息", Level::R, seen));
  Op ingame = Demo("demo.players", "在线玩家", Level::R, seen);
  ingame.InGame = true;
  reg->Register(std::move(ingame));

  Op start = Demo("demo.start", "启动服务器", Level::W, seen);
  start.Params = Object({{"inst", String("实例名称").Len(1, 100)}}, {"inst"});
  start.Preview = [seen](const Context&, const Caller&,
                         const Args& a) -> Result<std::optional<Plan>> {
    Plan p;
    p.Summary = "启动 " + a.text();
    p.Pre["服务器状态"] = seen->State();
    if (seen->State() == "broken") return Error("服务器「x」不存在", 404);
    return std::optional<Plan>(p);
  };
  reg->Register(std::move(start));

  Op del = Demo("demo.delete", "删除服务器", Level::D, seen);
  reg->Register(std::move(del));

  Op create = Demo("demo.create", "创建服务器", Level::H, seen);
  create.Params =
      Object({{"name", String("名称")}, {"eula", Boolean("同意 EULA")}}, {"eula", "name"});
  create.HumanParams = {"eula"};
  reg->Register(std::move(create));

  Op config = Demo("demo.config", "改设置", Level::W, seen);
  config.Params = Object({{"eula", Boolean("同意 EULA")}, {"name", String("名称")}}, {"eula"});
  config.HumanParams = {"eula"};
  config.Consent =
      Consent{.Param = "eula",
              .Text = "我已阅读并同意 Minecraft EULA",
              .URL = "https://example.invalid/eula",
              .Need = [](const Args& a) { return a.text().find("需要") != std::string::npos; }};
  reg->Register(std::move(config));

  Op local = Demo("demo.openpath", "打开文件夹", Level::W, seen);
  local.LocalOnly = true;
  local.LocalMsg = "只能在这台电脑上打开文件夹";
  reg->Register(std::move(local));
  Op local_plain = Demo("demo.pick", "选择文件夹", Level::R, seen);
  local_plain.LocalOnly = true;
  reg->Register(std::move(local_plain));

  Op fail = Demo("demo.fail", "会失败的操作", Level::W, seen);
  fail.Run = [seen](const Context& ctx, const Caller& c, const Args& a) -> Output {
    seen->Note(ctx, c, a);
    return Output(OrderedJson("partial"), Error("磁盘满了", 500));
  };
  reg->Register(std::move(fail));

  Op quiet = Demo("demo.quiet", "静默写", Level::W, seen);
  quiet.NoLog = true;
  reg->Register(std::move(quiet));
}

// Every record line of every log file of the folder, oldest file first.
inline std::vector<std::string> LogLines(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

}  // namespace th::ops::testing
