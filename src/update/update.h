// Self-update: keeps the application current from the releases its maker publishes on
// GitHub.
//
// `Check` reads the latest release of a repository ("owner/name") from the releases API,
// picks this platform's executable asset and its SHA-256 from the release's checksum
// file, and says whether the release is newer than the running version. `Apply`
// downloads that executable beside the data (SHA-256 required), then starts the swap
// script (platform/update_script.h), which waits for this process to end, puts the new
// executable in place of the old one and starts it. After `Apply` succeeds the caller
// must quit the application promptly.
//
// Asset names on this platform: the executable asset is the one whose name ends with
// "-linux-x86_64" (letter case ignored; "Tarnhold-linux-x86_64" is the name to publish),
// and its line in the checksum file ("SHA256SUMS" or "*.sha256") names
// "Tarnhold-linux-x86_64", whatever the asset is called.
//
// An `Updater` holds only its options; Check and Apply may run on any thread, several
// at once (they share nothing but the HTTP client).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/endpoints.h"
#include "util/json.h"
#include "util/result.h"

namespace th::dl {
class Client;
}

namespace th::update {

// The running version.
inline constexpr std::string_view kVersion = "3.1.1";
// The executable asset of this platform: names ending with this (lower case).
inline constexpr std::string_view kAssetSuffix = "-linux-x86_64";
// The file name looked up in the checksum file.
inline constexpr std::string_view kChecksumName = "Tarnhold-linux-x86_64";
// The downloaded executable and the swap script, in the data root.
inline constexpr std::string_view kNewFileName = "Tarnhold.new.exe";
inline constexpr std::string_view kScriptName = "update.bat";
// The smallest executable accepted.
inline constexpr int64_t kMinAssetSize = 4 << 20;

// The newest release.
struct Release {
  std::string Tag;       // "tag": the tag as published (for example "v3.1.2")
  std::string Notes;     // "notes": the release's description
  std::string AssetURL;  // this platform's executable; empty when the release has none
  int64_t Size = 0;      // "sizeBytes": that asset's size
  std::string SHA256;    // the executable's digest from the checksum file; empty when none
  std::string checksumURL;
};

// {"tag", "notes", "sizeBytes"} in this order: what the operations show of a release.
OrderedJson ReleaseJSON(const Release& r);

struct CheckResult {
  Release release;
  bool newer = false;  // whether the release is newer than the running version
};

// How the updated program is started again: with the running one's own options and
// its API token, so that it comes back reachable where the user left it.
struct Restart {
  std::vector<std::string> args;
  std::string token;
};

// What Apply hands to the swap: paths are full paths.
struct SwapRequest {
  std::string data_root;
  std::string exe;
  std::string new_exe;
  long pid = 0;
  Restart restart;
};

struct Options {
  // Base URL of the releases API (no trailing slash).
  std::string api_base = app::Endpoints{}.release_api;
  // The HTTP client; null = the shared client.
  std::shared_ptr<dl::Client> client;
  // The data root; empty = app::DataDir().
  std::string data_root;
  // The version compared against; empty = kVersion.
  std::string current;
  // The download addresses of an asset, tried in order; empty = dl::GHMirrors.
  std::function<std::vector<std::string>(const std::string&)> mirrors;
  // The running executable's full path; empty = platform::ExecutablePath.
  std::function<Result<std::string>()> executable;
  // How the updated program is started; empty: without arguments, on a new token.
  Restart restart;
  // Starts the swap; empty = startSwap.
  std::function<Status(const SwapRequest&)> start_swap;
  // Timing: the whole download, and the download client's pause unit between rounds.
  std::chrono::milliseconds apply_limit{std::chrono::minutes(10)};
  std::chrono::milliseconds download_pause{std::chrono::seconds(2)};
};

class Updater {
 public:
  explicit Updater(Options options = {});

  // The latest release of `repo` ("owner/name"; white space and then "/" trimmed from
  // both ends) and whether it is newer. Errors: "未配置更新仓库（在全局设置填写，如
  // yourname/Tarnhold）", "检查更新失败（连不上 GitHub）：%w", "这个仓库还没有任何发布版本".
  // A release without this platform's executable or without its checksum succeeds
  // with the field left empty (Apply refuses it).
  Result<CheckResult> Check(std::stop_token stop, std::string_view repo) const;

  // Downloads `release`'s executable to kNewFileName in the data root (through the
  // mirrors, SHA-256 and 4 MiB minimum checked, at most 10 minutes) and starts the
  // swap. Errors: "这个版本没有附带 Linux 版的程序文件（Tarnhold-linux-x86_64）",
  // "拿不到这个版本的 SHA256SUMS（...）...",
  // the executable look-up's error, "下载新版本失败: %w", or the swap's error.
  Status Apply(std::stop_token stop, const Release& release) const;

 private:
  Options options_;
};

// Whether release tag `tag` is newer than version `current` (see version.cpp).
bool newer(std::string_view tag, std::string_view current);

// The SHA-256 that the checksum file at `url` lists for `name` (exact match, one leading
// "*" of the name dropped), or empty text when the file cannot be read or has no such
// line. Reads at most 1 MiB. `client` null = the shared client.
std::string fetchChecksum(std::stop_token stop, const std::shared_ptr<dl::Client>& client,
                          const std::string& url, std::string_view name);

// Writes kScriptName in the data root and starts it detached to swap `req.new_exe` in for
// `req.exe` once process `req.pid` has ended. Returns the write's or the start's error.
Status startSwap(const SwapRequest& req);

}  // namespace th::update
