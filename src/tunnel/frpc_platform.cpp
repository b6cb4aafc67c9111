// The per-platform facts about frpc and the program-name rule.
#include "tunnel/frpc_files.h"
#include "util/text.h"

namespace th::tunnel {

// The names frp and SakuraFrp publish their Windows builds under: file names of those
// peers, kept so that the finding rules stay one table for every platform.
const FrpcPlatform& WindowsPlatform() {
  static const FrpcPlatform p{
      .fixed_names = {"frpc.exe", "frpc_windows_amd64.exe"},
      .exe_suffix = ".exe",
      .frp_archive = "frp_{}_windows_amd64.zip",
      .openfrp_archive = "frpc_windows_amd64.zip",
      .openfrp_cache = "openfrp-frpc.zip",
      .exe_name = "frpc.exe",
      .sakura_build = "Windows amd64",
  };
  return p;
}

const FrpcPlatform& ThisPlatform() {
#if defined(__aarch64__)
#define TH_FRP_ARCH "arm64"
#else
#define TH_FRP_ARCH "amd64"
#endif
  static const FrpcPlatform p{
      .fixed_names = {"frpc", "frpc_linux_" TH_FRP_ARCH},
      .exe_suffix = "",
      // A Windows build (.exe) or a script left beside frpc is no program of this system.
      .data_suffixes = {".toml", ".ini", ".yaml", ".yml", ".json", ".txt", ".md", ".log", ".zip",
                        ".gz", ".tgz", ".tar", ".exe", ".bat", ".sh", ".part", ".sha256"},
      .frp_archive = "frp_{}_linux_" TH_FRP_ARCH ".tar.gz",
      .openfrp_archive = "frpc_linux_" TH_FRP_ARCH ".tar.gz",
      .openfrp_cache = "openfrp-frpc.tar.gz",
      .exe_name = "frpc",
      .sakura_build = "Linux",
      .check_magic = true,
  };
#undef TH_FRP_ARCH
  return p;
}

bool isFrpcExeName(std::string_view name, const FrpcPlatform& p) {
  std::string lower = util::ToLowerASCII(name);
  if (lower.size() < 4 || lower.find("frpc") == std::string::npos) return false;
  if (!p.exe_suffix.empty()) return lower.ends_with(p.exe_suffix);
  for (const std::string& s : p.data_suffixes) {
    if (lower.ends_with(s)) return false;
  }
  return true;
}

}  // namespace th::tunnel
