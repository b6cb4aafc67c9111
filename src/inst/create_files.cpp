/*
 * Writes the first files of a new server folder and checks that the EULA is accepted. "eula.txt"
 * and the Fabric launcher file are written atomically with mode 0644. "server.properties" is
 * loaded, edited key by key and saved, so its other lines stay.
 */
#include "inst/create_files.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <filesystem>

#include "inst/props.h"
#include "inst/server_jar.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

Status writeEULA(const std::string& dir) {
  std::string text =
      fmt::format("# 用户已在 Tarnhold 中确认同意 Minecraft EULA ({})\neula=true\n", kEULAURL);
  return util::WriteFileAtomic(fs::path(dir) / "eula.txt", text, 0644);
}

bool EULAAccepted(const std::string& dir) {
  // The i flag ignores letter case and the m flag makes ^ and $ match at each line, so a line "
  // EULA = TRUE " anywhere in the file matches.
  static const RE2 accepts(R"((?im)^\s*eula\s*=\s*true\s*$)");
  auto data = readCapped(dir + "/eula.txt", 64 * 1024);
  return data && RE2::PartialMatch(*data, accepts);
}

Status writeFirstProps(const std::string& dir, const CreateReq& req, bool secure_off) {
  fs::path path = fs::path(dir) / "server.properties";
  auto props = LoadProps(path);
  if (!props) return props.error();
  std::vector<std::pair<std::string, std::string>> sets = {
      {"server-port", std::to_string(req.Port)},
      {"online-mode", req.OnlineMode ? "true" : "false"},
      {"allow-flight", req.AllowFlight ? "true" : "false"},
  };
  if (secure_off) sets.emplace_back("enforce-secure-profile", "false");
  sets.emplace_back("motd", req.MOTD.empty() ? "Tarnhold 服务器" : req.MOTD);
  if (!req.Difficulty.empty()) sets.emplace_back("difficulty", req.Difficulty);
  if (!req.Gamemode.empty()) sets.emplace_back("gamemode", req.Gamemode);
  // The first failing Set returns before Save, so a partly edited file is never written.
  for (const auto& [key, value] : sets) {
    if (Status s = props->Set(key, value); !s) return s;
  }
  return props->Save(path);
}

Status writeFabricLauncherProps(const std::string& dir) {
  return util::WriteFileAtomic(fs::path(dir) / "fabric-server-launcher.properties",
                               "serverJar=server.jar\n", 0644);
}

}  // namespace th::inst
