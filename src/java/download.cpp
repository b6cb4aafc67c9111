/*
 * Makes sure a portable Java of a given major version is installed, trying the TUNA mirror, then
 * the Adoptium API, then Mojang's runtimes, all under one process-wide lock. The TUNA and Adoptium
 * paths each pick an archive and its SHA-256. Install then downloads it with that checksum,
 * unpacks it into a ".unpack" folder beside the runtime's folder, and Promote swaps that folder
 * in. Each source's error is kept and prefixed with the source's name, and they are joined into
 * one error when all fail.
 */
#include "java/download.h"

#include <re2/re2.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "app/paths.h"
#include "java/extract.h"
#include "java/json_read.h"
#include "mcsrc/sources.h"
#include "util/files.h"
#include "util/text.h"

namespace th::java {
namespace {

namespace fs = std::filesystem;

// One portable-Java download at a time in the whole process.
std::mutex& EnsureLock() {
  // A function-local static, so it is created once and safely, whichever thread calls first.
  static std::mutex mu;
  return mu;
}

void Log(const LogFunc& log, const std::string& line) {
  if (log) log(line);
}

// Prefixes the source's label to the message and keeps the cause chain.
Error Remember(std::string_view source, const Error& cause) {
  return Error::Wrap(std::string(source) + cause.message(), cause);
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Whether a document request was answered "not found" (a server that was reached).
bool NotFound(const Error& err) {
  // A 404 anywhere along the cause chain counts as "not found".
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == "HTTP 404") return true;
  }
  return false;
}

std::string LastElement(std::string_view name) {
  // Both slash kinds separate: "a/b\\c.zip" gives "c.zip".
  size_t slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

}  // namespace

Downloader::Downloader(Options options)
    : options_(std::move(options)),
      runtimes_(options_.runtimes_dir.empty() ? app::RuntimesDir() : options_.runtimes_dir,
                options_.platform) {
  if (options_.archive_dir.empty()) {
    options_.archive_dir = (fs::path(app::CacheDir()) / "java").string();
  }
  if (options_.sources == nullptr) {
    // One Sources object shared by every Downloader built without its own; it lives until the
    // process ends.
    static mcsrc::Sources* shared = new mcsrc::Sources(mcsrc::Sources::Options{});
    options_.sources = shared;
  }
}

Result<std::string> Downloader::Ensure(std::stop_token stop, int major, const LogFunc& log,
                                       const dl::Progress& progress) {
  // The lock is held for the whole download. A second caller waits, then finds the runtime
  // installed at the next line.
  std::lock_guard lock(EnsureLock());
  if (runtimes_.IsInstalled(major)) return runtimes_.Exe(major);
  Log(log, fmt::format("需要 Java {}，开始下载便携式运行时（不影响系统环境）", major));

  std::vector<Error> failures;
  Status st = fromTUNA(stop, major, log, progress);
  if (!st) {
    failures.push_back(Remember("清华镜像: ", st.error()));
    Log(log, fmt::format("清华 TUNA 镜像不可用（{}），切换 Adoptium 官方源", st.error().message()));
    st = fromAdoptium(stop, major, log, progress);
  }
  // Mojang is tried only after both TUNA and Adoptium have failed.
  if (!st && failures.size() == 1) {
    failures.push_back(Remember("Adoptium: ", st.error()));
    Log(log, fmt::format("Adoptium 官方源失败（{}），切换 Mojang 官方运行时（BMCLAPI 镜像）",
                         st.error().message()));
    st = fromMojang(stop, major, log, progress);
  }
  if (!st) {
    failures.push_back(Remember("Mojang 运行时: ", st.error()));
    std::vector<std::string> lines;
    for (const Error& e : failures) lines.push_back(e.message());
    return Error::Wrap(fmt::format("Java {} 全部下载源均失败: {}", major, util::Join(lines, "\n")),
                       failures.front());
  }
  // Even after a success, the result stands only if the runtime's program is found where it was
  // installed.
  return finalize(major);
}

Result<std::string> Downloader::finalize(int major) const {
  if (runtimes_.IsInstalled(major)) return runtimes_.Exe(major);
  return Errorf("Java {} 部署后未找到 {}", major, options_.platform.exe_shown);
}

Status Downloader::fromTUNA(std::stop_token stop, int major, const LogFunc& log,
                            const dl::Progress& progress) {
  const JavaPlatform& p = options_.platform;
  const std::string listing =
      fmt::format("{}/Adoptium/{}/jre/{}/{}/", options_.endpoints.adoptium_mirror, major,
                  p.adoptium_arch, p.adoptium_os);
  auto page = dl::FetchBytes(stop, {listing}, options_.documents);
  if (!page) return page.error();

  // The last archive of a JRE build on the page.
  static const re2::RE2 kHref(R"re(href="([^"]*)")re");
  re2::StringPiece input(*page);
  std::string href;
  std::string chosen;
  // Every href is scanned and each match overwrites the last, so the last matching link on the
  // page wins.
  while (re2::RE2::FindAndConsume(&input, kHref, &href)) {
    constexpr std::string_view kPrefix = "OpenJDK";
    // A match starts with "OpenJDK", has "jre" after that prefix, and ends with this platform's
    // archive suffix.
    if (href.rfind(kPrefix, 0) == 0 && href.find("jre", kPrefix.size()) != std::string::npos &&
        EndsWith(href, p.archive_suffix)) {
      chosen = href;
    }
  }
  if (chosen.empty()) return Errorf("这个镜像里没有 Java {} 的运行时压缩包", major);

  // Only a download the mirror vouches for is run: without its checksum file the
  // next source is tried instead.
  std::string sha256;
  // A failed checksum fetch leaves sha256 empty, which fails this source below.
  if (auto sum = dl::FetchBytes(stop, {listing + chosen + ".sha256.txt"}, options_.documents)) {
    std::string_view text = util::TrimSpace(*sum);
    // The hash is the first word of the file, before any space or line break.
    sha256 = std::string(text.substr(0, text.find_first_of(" \t\r\n")));
  }
  if (sha256.empty()) return Errorf("镜像没有提供 {} 的 SHA-256 校验文件", chosen);

  Log(log, fmt::format("从清华镜像下载 {}", chosen));
  return Install(stop, major, listing + chosen, chosen, sha256, progress);
}

Status Downloader::fromAdoptium(std::stop_token stop, int major, const LogFunc& log,
                                const dl::Progress& progress) {
  const JavaPlatform& p = options_.platform;
  // Whether Adoptium answered at all: "no such build" is only true when it did.
  bool answered = false;
  std::optional<Error> unreachable;
  // A JRE is looked for first, then a JDK.
  for (const char* image : {"jre", "jdk"}) {
    const std::string url = fmt::format(
        "{}/v3/assets/latest/{}/hotspot?os={}&architecture={}&image_type={}&vendor=eclipse",
        options_.endpoints.adoptium_api, major, p.adoptium_os, p.adoptium_arch, image);
    auto assets = dl::FetchJSON(stop, {url}, options_.documents);
    // A failure other than 404 is kept, only the first such, and the next image type is tried; a
    // 404 counts as an answer.
    if (!assets && !NotFound(assets.error())) {
      if (!unreachable) unreachable = assets.error();
      continue;
    }
    answered = true;
    if (!assets || !assets->is_array()) continue;
    for (const Json& asset : *assets) {
      std::string link = internal::String(asset, {"binary", "package", "link"});
      std::string name = internal::String(asset, {"binary", "package", "name"});
      // The first asset with a link and the right suffix is installed, and its result is returned
      // at once.
      if (link.empty() || !EndsWith(name, p.archive_suffix)) continue;
      Log(log, fmt::format("从 Adoptium 官方源下载 {}", name));
      std::string sha256 = internal::String(asset, {"binary", "package", "checksum"});
      if (sha256.empty()) return Errorf("Adoptium 没有提供 {} 的 SHA-256 校验值", name);
      return Install(stop, major, link, name, sha256, progress);
    }
  }
  // "Unreachable" is reported only when neither request got an answer; otherwise the build is
  // reported as missing.
  if (!answered && unreachable) {
    return Error::Wrap(fmt::format("连不上 Adoptium，问不到有没有 Java {} 的 {}版本: {}", major,
                                   p.label, unreachable->message()),
                       *unreachable);
  }
  return Errorf("Adoptium 没有 Java {} 的 {}版本", major, p.label);
}

Status Downloader::Install(std::stop_token stop, int major, const std::string& url,
                           const std::string& name, const std::string& sha256,
                           const dl::Progress& progress) {
  const std::string file = LastElement(name);
  // The name is cut to its last element, and empty, "." and ".." are refused, so the destination
  // stays inside archive_dir.
  if (file.empty() || file == "." || file == "..") return Errorf("压缩包名称无效: {}", name);
  dl::Request req = MakeRequest({url}, (fs::path(options_.archive_dir) / file).string());
  req.SHA256 = sha256;
  req.MinSize = options_.min_archive_size;
  if (Status st = dl::Fetch(stop, progress, req); !st) return st;

  // Unpacking goes to a folder beside the final one, so a failed unpack never touches an installed
  // runtime.
  const std::string staging = runtimes_.Dir(major) + ".unpack";
  if (Status st = extractArchive(req.Dest, staging, options_.platform); !st) {
    std::error_code ec;
    // The partial staging folder is removed before the error is returned.
    fs::remove_all(staging, ec);
    return st;
  }
  return Promote(major, staging);
}

Status Downloader::Promote(int major, const std::string& staging) const {
  const std::string dir = runtimes_.Dir(major);
  std::error_code ec;
  fs::remove_all(dir, ec);
  // The old runtime is removed first, and the rename runs only if that removal reported no error.
  if (!ec) fs::rename(staging, dir, ec);
  if (ec) return Errorf("安装 Java {} 运行时失败: {}", major, ec.message());
  return Ok();
}

dl::Request Downloader::MakeRequest(std::vector<std::string> urls, std::string dest) const {
  dl::Request req;
  req.URLs = std::move(urls);
  req.Dest = std::move(dest);
  req.Client = options_.client;
  req.IdleLimit = options_.idle_limit;
  req.PauseUnit = options_.pause_unit;
  return req;
}

Downloader& SharedDownloader() {
  // Created once and never deleted, so it stays valid for the whole process.
  static Downloader* shared = new Downloader(Downloader::Options{});
  return *shared;
}

Result<std::string> Ensure(std::stop_token stop, int major, const LogFunc& log,
                           const dl::Progress& progress) {
  return SharedDownloader().Ensure(stop, major, log, progress);
}

}  // namespace th::java
