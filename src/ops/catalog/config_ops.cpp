// configOps: instance.config.read and instance.config.write.
#include <filesystem>
#include <system_error>

#include "inst/instance.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/config_paths.h"
#include "ops/catalog/config_text.h"
#include "ops/catalog/config_write.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "util/files.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

// The largest configuration file that is read.
constexpr std::int64_t kMaxConfigRead = 1048576;
// The most files a folder listing shows.
constexpr size_t kMaxListed = 500;

// Arguments of instance.config.read; start and lines begin at 0, which ReadWindow turns into its
// defaults when they are not raised.
struct cfgReadArgs {
  std::string inst;
  std::string path;
  std::int64_t start = 0;
  std::int64_t lines = 0;
};
// The chained calls read each named argument into its field of cfgReadArgs.
void FromArgs(ops::ArgReader& in, cfgReadArgs* out) {
  in.Get("inst", &out->inst)
      .Get("path", &out->path)
      .Get("start", &out->start)
      .Get("lines", &out->lines);
}

// The path with white space, then "/", "\" and "." taken off both ends.
std::string_view Bare(std::string_view path) {
  // Example: " ./config/ " trims to "./config/" and then to "config"; a path made only of
  // separators and points becomes empty, which ReadConfig takes as a request for the root listing.
  path = util::TrimSpace(path);
  size_t b = path.find_first_not_of("/\\.");
  if (b == std::string_view::npos) return {};
  size_t e = path.find_last_not_of("/\\.");
  return path.substr(b, e - b + 1);
}

// Lists only the roots that exist as folders, so a server without plugins or defaultconfigs shows
// fewer entries.
OrderedJson RootListing(const std::string& dir) {
  OrderedJson roots = OrderedJson::array();
  for (const auto& r : configRoots(dir)) {
    std::error_code ec;
    if (fs::is_directory(fs::path(dir) / r, ec)) {
      roots.push_back(OrderedJson{{"path", r}, {"dir", true}});
    }
  }
  return OrderedJson{{"roots", std::move(roots)}};
}

// The lines from `start` (from 1; below 1 means 1), at most `lines` of them (below 1
// means 400), of the file's text.
OrderedJson ReadWindow(const cfgPath& p, std::int64_t size, std::string_view raw,
                       std::int64_t start, std::int64_t lines) {
  std::vector<std::string> file_lines = util::Split(decodeConfig(raw), "\n");
  const auto total = static_cast<std::int64_t>(file_lines.size());
  if (start < 1) start = 1;
  if (lines < 1) lines = 400;
  std::int64_t end = std::min(total, start - 1 + lines);  // one past the last line shown
  std::string content;
  for (std::int64_t i = start - 1; i < end; ++i) {
    // Lines are joined with '\n', so the content has no trailing newline.
    if (i > start - 1) content += '\n';
    content += file_lines[static_cast<size_t>(i)];
  }
  return OrderedJson{{"path", p.rel},  {"size", size},       {"totalLines", total},
                     {"start", start}, {"content", content}, {"more", end < total}};
}

Output ReadConfig(const cat& self, const cfgReadArgs& a) {
  auto in = self.get(a.inst);
  if (!in) return in.error();
  const std::string& dir = (*in)->Dir;
  // Bare only detects the root listing; configPath below still checks the path exactly as given.
  if (Bare(a.path).empty()) return RootListing(dir);

  // write is false, so a folder or an extensionless name passes the extension check.
  auto p = configPath(dir, a.path, false);
  if (!p) return p.error();
  std::error_code ec;
  // The error code is left unchecked: a failed status counts as a missing file and gives 404.
  fs::file_status st = fs::status(p->abs, ec);
  if (!fs::exists(st)) return ops::Errorf(404, "没有 {}", p->rel);
  if (fs::is_directory(st)) {
    return OrderedJson{{"path", p->rel}, {"files", listConfigs(p->abs, p->rel, kMaxListed)}};
  }
  auto size = static_cast<std::int64_t>(fs::file_size(p->abs, ec));
  if (ec) return ops::Wrap(500, Error(ec.message()));
  // The size is checked before reading, so a file over the limit is never loaded.
  if (size > kMaxConfigRead) {
    return ops::Errorf(400, "{} 太大（{}），只读 1 MB 以内的配置文件", p->rel, fmtSize(size));
  }
  auto raw = util::ReadFile(p->abs);
  if (!raw) return ops::Wrap(500, raw.error());
  return ReadWindow(*p, size, *raw, a.start, a.lines);
}

}  // namespace

void cat::configOps() {
  // The lambda keeps a shared pointer to this catalog, so the catalog lives as long as the
  // registered op; shared_from_this requires the catalog to be owned by a shared_ptr already.
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "instance.config.read",
      .Title = "读取模组配置文件",
      .Desc = "读 config/、defaultconfigs/、<世界>/serverconfig/ 和 plugins/<插件>/ "
              "下的配置文件。path 为空或是目录时列出里面的文件；是文件时返回内容（从 start "
              "行起最多 lines 行）。",
      .Params =
          withInst({{"path", configString("相对实例目录的路径，如 config/create-common.toml、world/"
                                          "serverconfig；空串列出可读的目录",
                                          300)},
                    {"start", Integer("从第几行起（从 1 起），默认 1").Range(1, 10'000'000)},
                    {"lines", Integer("最多几行，默认 400").Range(1, 2000)}}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<cfgReadArgs>(args);
        if (!a) return a.error();
        return ReadConfig(*self, *a);
      },
  });
  reg->Register(configWriteOp(self));
}

}  // namespace th::ops::catalog
