// mcOps: the server cores with their versions and builds, and the Java runtimes the
// program knows (portable ones, the last scan, a new scan, one added by hand).
#include "ops/catalog/mc_ops.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <stop_token>

#include "java/download.h"
#include "java/runtimes.h"
#include "java/scan.h"
#include "mcsrc/registry.h"
#include "mcsrc/sources.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/registry.h"
#include "platform/words.h"
#include "util/deadline.h"
#include "util/files.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

// How long a version or build look-up may hold its request.
constexpr std::chrono::seconds kLookupLimit{60};

// Shared by mc.versions, which reads core and snapshots, and mc.builds, which reads core and mc;
// fields an operation does not send keep their defaults.
struct verArgs {
  std::string core;
  bool snapshots = false;
  std::string mc;
};
void FromArgs(ops::ArgReader& in, verArgs* out) {
  in.Get("core", &out->core).Get("snapshots", &out->snapshots).Get("mc", &out->mc);
}

struct pathArgs {
  std::string path;
};
void FromArgs(ops::ArgReader& in, pathArgs* out) { in.Get("path", &out->path); }

// Runs `fn` with a token that is requested when `outer` is, or when `limit` passed.
template <typename Fn>
auto withDeadline(std::stop_token outer, std::chrono::milliseconds limit, Fn fn) {
  // The Deadline lives until fn returns, so the token it hands out stays usable for the whole
  // call, and fn's result is returned by value.
  util::Deadline deadline(std::move(outer), limit);
  return fn(deadline.token());
}

// A list of records as a JSON array (empty lists included).
template <typename T>
OrderedJson jsonList(const std::vector<T>& items) {
  OrderedJson out = OrderedJson::array();
  for (const T& item : items) out.push_back(ToJson(item));
  return out;
}

// A source's answer: the list, or its failure as code 502.
template <typename T>
Output sourceAnswer(const Result<std::vector<T>>& got) {
  // Any source failure becomes a 502 wrapping the source's error; a success, even an empty list,
  // becomes a JSON array.
  if (!got) return ops::Wrap(502, got.error());
  return jsonList(*got);
}

bool sameJavaPath(const std::string& a, std::string_view b) {
  // Both paths are cleaned before an ASCII case-insensitive comparison, so paths that differ only
  // in letter case compare equal.
  return util::EqualFoldASCII(util::CleanPath(a), util::CleanPath(b));
}

bool fileExists(const std::string& path) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable path into false instead of an exception;
  // directories are refused, but non-directory kinds other than regular files pass.
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

mcsrc::Sources& coreSources(const cat& c) {
  // Without an Env service, one Sources with default Options is created on first use; the
  // function-local static is initialised once even under concurrent callers and is never deleted,
  // so the reference stays valid until exit.
  if (c.Sources != nullptr) return *c.Sources;
  static mcsrc::Sources* shared = new mcsrc::Sources(mcsrc::Sources::Options{});
  return *shared;
}

java::Scanner& javaScanner(const cat& c) {
  return c.JavaScanner != nullptr ? *c.JavaScanner : java::SharedScanner();
}

java::Downloader& javaDownloader(const cat& c) {
  return c.JavaDownloader != nullptr ? *c.JavaDownloader : java::SharedDownloader();
}

std::optional<std::string> knownJava(const cat& c, int major, std::string_view path) {
  std::vector<std::string> candidates;
  // Portable runtimes of that major go in first, then cached scan results; a new scan is never
  // started here.
  for (const java::Info& info : javaDownloader(c).runtimes().Installed()) {
    if (info.Major == major) candidates.push_back(info.Path);
  }
  for (const java::ScannedJava& j : javaScanner(c).Cached()) {
    if (j.Major == major) candidates.push_back(j.Path);
  }
  for (const std::string& candidate : candidates) {
    // An empty path lets every candidate through. Example: for major 17 with an empty path, a
    // portable 17 missing on disk is skipped and an existing scanned 17 is returned.
    if (!path.empty() && !sameJavaPath(candidate, path)) continue;
    if (fileExists(candidate)) return candidate;
  }
  return std::nullopt;
}

void cat::mcOps() {
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "mc.cores",
      .Title = "查看支持的核心",
      .Desc = "12 种服务端核心：id、名称、标签、说明、类型（game / hybrid / proxy）。",
      .Level = Level::R,
      .Run = [](const Context&, const Caller&, const Args&) -> Output {
        return jsonList(mcsrc::Cores());
      },
  });

  reg->Register(ops::Op{
      .Name = "mc.versions",
      .Title = "查看 Minecraft 版本",
      .Desc = "某个核心支持的 Minecraft 版本（要联网），新的在前。",
      .Params = Object(
          {{"core", String("核心 id（见 mc.cores）")}, {"snapshots", Boolean("包含快照版")}}),
      .Level = Level::R,
      .Run = [self](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<verArgs>(args);
        if (!a) return a.error();
        // An unknown core is rejected with 400 before any network request is made.
        if (!mcsrc::ValidCore(a->core)) return ops::Errorf(400, "未知核心: {}", a->core);
        // The look-up stops when the caller's ctx.stop is requested or after kLookupLimit (60 s),
        // whichever comes first.
        return withDeadline(ctx.stop, kLookupLimit, [&](std::stop_token stop) {
          return sourceAnswer(coreSources(*self).ListVersions(stop, a->core, a->snapshots));
        });
      },
  });

  reg->Register(ops::Op{
      .Name = "mc.builds",
      .Title = "查看核心的构建",
      .Desc = "某个核心在某个 Minecraft 版本下的构建或加载器版本（要联网）。",
      .Params =
          Object({{"core", String("核心 id（见 mc.cores）")}, {"mc", String("Minecraft 版本")}}),
      .Level = Level::R,
      .Run = [self](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<verArgs>(args);
        if (!a) return a.error();
        // A missing or unknown core and an empty mc version share one 400 message.
        if (!mcsrc::ValidCore(a->core) || a->mc.empty()) return ops::Errorf(400, "参数缺失");
        return withDeadline(ctx.stop, kLookupLimit, [&](std::stop_token stop) {
          return sourceAnswer(coreSources(*self).ListBuilds(stop, a->core, a->mc));
        });
      },
  });

  reg->Register(ops::Op{
      .Name = "java.list",
      .Title = "查看 Java",
      .Desc = "Tarnhold 自带的便携 Java，以及上次扫描到的本机已装 Java。",
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args&) -> Output {
        OrderedJson out = OrderedJson::object();
        // Both "portable" and "scanned" are always present as arrays, even when empty.
        out["portable"] = jsonList(javaDownloader(*self).runtimes().Installed());
        out["scanned"] = jsonList(javaScanner(*self).Cached());
        return out;
      },
  });

  reg->Register(ops::Op{
      .Name = "java.scan",
      .Title = "重新扫描本机 Java",
      .Desc = fmt::format("在常见安装位置找 {} 并探测版本（只刷新缓存的列表，不改别的）。",
                          platform::SystemWords().java_program),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args&) -> Output {
        // Returns the list the new scan produced; unlike the version look-ups, no deadline is
        // applied.
        return jsonList(javaScanner(*self).Scan());
      },
  });

  javaSetOp();

  reg->Register(ops::Op{
      .Name = "java.add",
      .Title = "添加本机 Java",
      .Params = Object({{"path", String(fmt::format("{} 或 JDK 目录的路径",
                                                    platform::SystemWords().java_program))}}),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = "添加本机 Java 仅支持在本机操作",
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<pathArgs>(args);
        if (!a) return a.error();
        // The path is trimmed of surrounding whitespace before AddManual; its error is returned as
        // is, and a success returns the added runtime as JSON.
        auto added = javaScanner(*self).AddManual(std::string(util::TrimSpace(a->path)));
        if (!added) return added.error();
        return java::ToJson(*added);
      },
  });
}

}  // namespace th::ops::catalog
