/*
 * Builds the three providers that NewProvider hands out by key. Each EnsureFrpc first looks for a
 * usable frpc already in that provider's runtime folder and returns it without any network use.
 * Otherwise openfrp downloads and unpacks an archive, custom does so only when a digest is
 * configured, and natfrp returns placing instructions. Launch then turns a tunnel record into frpc
 * arguments, plus environment for custom. Found, Unpack, NoOption and Wrapf are the helpers they
 * share.
 */
#include "tunnel/providers.h"

#include <filesystem>

#include "dl/fetch.h"
#include "platform/words.h"
#include "procutil/console.h"
#include "tunnel/frpc_files.h"
#include "tunnel/run_state.h"
#include "tunnel/tunnel.h"
#include "tunnel/validate.h"
#include "util/crypto.h"
#include "util/deadline.h"
#include "util/files.h"
#include "util/text.h"

namespace th::tunnel {

namespace fs = std::filesystem;

namespace {

// 1 MiB, passed as MinSize for both downloaded archives.
constexpr int64_t kMinArchive = 1 << 20;

// The result's message is head followed by the cause's message, and the cause stays wrapped inside
// it.
Error Wrapf(const std::string& head, const Error& cause) {
  return Error::Wrap(head + cause.message(), cause);
}

// Both values become single frpc arguments; a leading "-" would read as an option.
th::Status NoOption(const std::string& credential, const std::string& proxy) {
  // Only the first character is checked, so empty values pass here.
  if ((!credential.empty() && credential[0] == '-') || (!proxy.empty() && proxy[0] == '-')) {
    return Error("凭据和隧道 ID 不能以 - 开头");
  }
  return {};
}

// The runtime folder's frpc, made executable, or "".
std::string Found(const std::string& dir) {
  std::string exe = findExe(dir);
  // This also covers a program placed by hand without its permission to run.
  if (!exe.empty()) makeExecutable(exe);
  return exe;
}

// Unpacks the archive into the runtime folder and returns its frpc.
Result<std::string> Unpack(const std::string& archive, const std::string& dir,
                           const Error& not_found) {
  // An extraction error is returned as is; otherwise the written names let frpcAfterExtract tell
  // an frpc that vanished from one never unpacked.
  auto [names, st] = extractZipFlat(archive, dir);
  if (!st) return st.error();
  return frpcAfterExtract(dir, names, not_found);
}

class openfrpProvider : public Provider {
 public:
  explicit openfrpProvider(ProviderEnv env) : env_(std::move(env)) {}
  std::string ID() const override { return kOpenFrp; }

  Result<std::string> EnsureFrpc(procutil::Console& console, std::stop_token stop) override {
    const std::string dir = frpcDir(env_.data_root, kOpenFrp);
    if (std::string exe = Found(dir); !exe.empty()) return exe;
    console.Append("[Tarnhold] 下载 OpenFrp 定制版 frpc ...");
    // One deadline joins the caller's stop token and download_limit, and both fetches use its
    // token, so the limit spans the query and the archive together.
    util::Deadline limit(stop, env_.download_limit);
    if (!limit.started()) return limit.started().error();
    dl::BytesOptions bytes_options;
    bytes_options.client = env_.client;
    auto body = dl::FetchBytes(limit.token(),
                               {env_.endpoints.openfrp_api + "/commonQuery/get?key=software"},
                               bytes_options);
    std::string latest_full;
    std::vector<OpenFrpSource> sources;
    // A failed request and unreadable JSON are reported under the same heading.
    th::Status read = body ? readOpenFrpMeta(*body, &latest_full, &sources) : body.error();
    if (!read) return Wrapf("获取 OpenFrp 客户端版本失败: ", read.error());
    auto urls = openfrpFrpcURLs(latest_full, sources);
    if (!urls) return urls.error();

    const std::string archive =
        (fs::path(frpcCacheDir(env_.data_root)) / ThisPlatform().openfrp_cache).string();
    // Runs before the fetch so that a cached archive with a missing or different recorded digest
    // is removed first.
    dropUnrecorded(archive);
    dl::Request req{.URLs = *urls, .Dest = archive, .MinSize = kMinArchive, .Client = env_.client};
    req.PauseUnit = env_.fetch_pause;
    if (th::Status s = dl::Fetch(limit.token(), nullptr, std::move(req)); !s) {
      return Wrapf("下载 OpenFrp frpc 失败: ", s.error());
    }
    // Recorded only after a successful fetch, so the next run keeps this archive.
    record(archive);
    return Unpack(archive, dir, Error("OpenFrp frpc 解压后未找到可执行文件"));
  }

  Result<LaunchSpec> Launch(const Tunnel& t) override {
    std::string proxy(util::TrimSpace(t.ProxyID));
    if (th::Status s = NoOption(t.Credential, proxy); !s) return s.error();
    // Two separate arguments, for example "-u" "<credential>" "-p" "<proxy id>".
    return LaunchSpec{.args = {"-u", t.Credential, "-p", proxy}};
  }

 private:
  // OpenFrp publishes no digest: the one of the archive as downloaded is recorded, and a
  // cached archive that no longer has it (or has none recorded) is downloaded again.
  static void dropUnrecorded(const std::string& archive) {
    std::error_code ec;
    if (!fs::exists(archive, ec)) return;
    auto recorded = util::ReadFile(archive + ".sha256");
    auto actual = util::FileHashHex(util::Digest::kSHA256, archive);
    // The recorded text is trimmed before comparing. A read or hash failure on either side leads
    // to removal.
    if (recorded && actual && util::TrimSpace(*recorded) == *actual) return;
    fs::remove(archive, ec);
  }
  static void record(const std::string& archive) {
    auto actual = util::FileHashHex(util::Digest::kSHA256, archive);
    // A write failure is ignored; the next dropUnrecorded then finds no record and removes the
    // archive.
    if (actual) (void)util::WriteFileAtomic(archive + ".sha256", *actual + "\n");
  }

  ProviderEnv env_;
};

class natfrpProvider : public Provider {
 public:
  explicit natfrpProvider(ProviderEnv env) : env_(std::move(env)) {}
  std::string ID() const override { return kNatFrp; }

  Result<std::string> EnsureFrpc(procutil::Console&, std::stop_token) override {
    const std::string dir = frpcDir(env_.data_root, kNatFrp);
    if (std::string exe = Found(dir); !exe.empty()) return exe;
    std::error_code ec;
    // The folder is made so the user has a place to put frpc; a failure is ignored, since the call
    // fails either way.
    fs::create_directories(dir, ec);
    return Errorf(
        "首次使用需手动放置樱花 frpc：登录 SakuraFrp 管理面板 → 软件下载 → 下载「frpc」{} 版，"
        "把 {} 放入 {} 文件夹后重试（仅需一次）。放过以后又用不了的，{}",
        ThisPlatform().sakura_build, ThisPlatform().exe_name, dir,
        platform::SystemWords().program_gone);
  }

  Result<LaunchSpec> Launch(const Tunnel& t) override {
    std::string proxy(util::TrimSpace(t.ProxyID));
    if (th::Status s = NoOption(t.Credential, proxy); !s) return s.error();
    // One argument joining both values: credential "abc" and proxy "12" give "-f" "abc:12".
    return LaunchSpec{.args = {"-f", t.Credential + ":" + proxy}};
  }

 private:
  ProviderEnv env_;
};

class customProvider : public Provider {
 public:
  explicit customProvider(ProviderEnv env) : env_(std::move(env)) {}
  std::string ID() const override { return kCustom; }

  Result<std::string> EnsureFrpc(procutil::Console& console, std::stop_token stop) override {
    const std::string dir = frpcDir(env_.data_root, kCustom);
    if (std::string exe = Found(dir); !exe.empty()) return exe;
    const FrpcPlatform& p = ThisPlatform();
    // Nothing downloaded runs unless it matches a digest built into the program.
    if (env_.custom_sha256.empty()) {
      std::error_code ec;
      fs::create_directories(dir, ec);
      return Errorf("这个版本还不能自动下载 frp 客户端：请从 frp 的发布页下载 frp {} 的 {}，把里面的 {} "
                    "放入 {} 文件夹后重试（仅需一次）",
                    kFrpVersion, fmt::format(fmt::runtime(p.frp_archive), kFrpVersion), p.exe_name,
                    dir);
    }
    console.Append("[Tarnhold] 下载标准版 frp 客户端 ...");
    util::Deadline limit(stop, env_.download_limit);
    if (!limit.started()) return limit.started().error();
    const std::string name = fmt::format(fmt::runtime(p.frp_archive), kFrpVersion);
    const std::string url =
        env_.endpoints.frp_releases + "/v" + std::string(kFrpVersion) + "/" + name;
    // Tried in order: the two proxy prefixes first and the direct release URL last. For example,
    // frp_releases + "/v0.61.1/" + the archive name.
    dl::Request req{.URLs = {env_.endpoints.gh_proxy1 + url, env_.endpoints.gh_proxy2 + url, url},
                    .Dest = (fs::path(frpcCacheDir(env_.data_root)) / name).string(),
                    .SHA256 = env_.custom_sha256,
                    .MinSize = kMinArchive,
                    .Client = env_.client};
    req.PauseUnit = env_.fetch_pause;
    // Read before req is moved into Fetch.
    const std::string archive = req.Dest;
    if (th::Status s = dl::Fetch(limit.token(), nullptr, std::move(req)); !s) {
      return Wrapf(fmt::format("下载 frp 客户端失败（可手动将 {} 放入 {}）: ", p.exe_name, dir),
                   s.error());
    }
    // The downloaded archive was already checked against custom_sha256 by the fetch request.
    return Unpack(archive, dir, Errorf("frp 解压后未找到 {}", p.exe_name));
  }

  Result<LaunchSpec> Launch(const Tunnel& t) override {
    std::string addr = normServerAddr(t.ServerAddr);
    if (th::Status s = checkServerAddr(addr); !s) return s.error();
    LaunchSpec out;
    const bool with_token = !t.Credential.empty();
    // The token goes only into the environment, escaped by tomlEscape, and never into the file.
    if (with_token) out.env.push_back(std::string(kTokenEnv) + "=" + tomlEscape(t.Credential));
    const std::string dir = frpcDir(env_.data_root, kCustom);
    std::error_code ec;
    fs::create_directories(dir, ec);
    // Unlike natfrp, a folder failure fails the launch here, because the configuration file must
    // be written.
    if (ec) return Errorf("创建文件夹 {} 失败: {}", dir, ec.message());
    const std::string path = (fs::path(dir) / (t.ID + ".toml")).string();
    // One file per tunnel id, rewritten with mode 0600 on every launch.
    if (th::Status s = util::WriteFileAtomic(path, customConfig(t, addr, with_token), 0600); !s) {
      return s.error();
    }
    out.args = {"-c", path};
    return out;
  }

 private:
  ProviderEnv env_;
};

}  // namespace

// An empty value makes the custom provider refuse to download.
std::string DefaultFrpSHA256() {
  // No value for this platform's archive has been checked against the published one
  // yet; until it is, frpc for self-hosted frps is placed by hand.
  return "";
}

std::unique_ptr<Provider> NewProvider(std::string_view key, const ProviderEnv& env) {
  if (key == kCustom) return std::make_unique<customProvider>(env);
  if (key == kNatFrp) return std::make_unique<natfrpProvider>(env);
  if (key == kOpenFrp) return std::make_unique<openfrpProvider>(env);
  // Keys are compared exactly; any other key gives null.
  return nullptr;
}

}  // namespace th::tunnel
