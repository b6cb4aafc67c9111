// The steps of one import task and what they hand on to each other (import.cpp,
// import_fit.cpp). Used on the task's thread only.
#pragma once

#include <stop_token>
#include <string>

#include "mcsrc/types.h"
#include "transfer/import.h"

namespace th::transfer {

struct importRun {
  std::stop_token stop;  // the task's, with the import's time limit
  tasks::Task& task;
  inst::Manager& mgr;
  const Manifest& m;
  const std::string& pack;
  const std::string& dir;
  const ImportReq& req;
  bool proxy = false;

  // Filled by the steps.
  bool listed = true;       // the game version is in the version manifest
  mcsrc::VersionMeta meta;  // read when a step needed it
  int major = 0;            // the Java major
  std::string java_path;
  std::string launch_target;
  std::string build;

  Status check();   // 1. "校验交接包"
  Status java();    // 2. "准备 Java 运行时"
  Status core();    // 3. and 4. "下载服务端核心", "安装服务端"
  Status unpack();  // 5. "解包服务器文件"
  Status fit();     // 6. "生成启动脚本"
};

}  // namespace th::transfer
