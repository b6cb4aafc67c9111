// resourceOps: instance.resources.search and instance.resources.install, the Modrinth
// search filtered by a server's core and version, and the install of one project's
// newest fitting file into the server's mods or plugins folder.
//
// Both hold no state: each call asks Modrinth under its own time limit. The install
// downloads through the mod cart (file name, SHA-1 and CDN checked) and never replaces a
// file: the same content answers as a download would, a different one is refused. It
// leaves the server alone (a running server loads the file at its next start) and looks
// at no dependency.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "app/endpoints.h"
#include "dl/fetch.h"
#include "inst/instance.h"
#include "mcsrc/ids.h"
#include "modcart/modcart.h"
#include "modcart/modrinth.h"
#include "modcart/records.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/resource_layout.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "util/deadline.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

constexpr std::chrono::seconds kSearchLimit{30};
constexpr std::chrono::seconds kInstallLimit{60};
// The smallest file accepted as a mod or plugin.
constexpr int64_t kMinResourceSize = 1024;
// Hits asked for, and the most kept of an answer.
constexpr size_t kMaxHits = 20;

struct resourceArgs {
  std::string inst;
  std::string q;
  std::string projectId;
};
void FromArgs(ops::ArgReader& in, resourceArgs* out) {
  in.Get("inst", &out->inst).Get("q", &out->q).Get("projectId", &out->projectId);
}

std::string stringOf(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A count as a non-negative 64-bit integer; fractions are cut, values beyond the range
// are held at its ends, anything else is 0.
int64_t countOf(const Json& obj, const char* key) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), kMax));
  if (it->is_number_integer()) return std::max<int64_t>(it->get<int64_t>(), 0);
  double d = it->get<double>();
  if (!(d > 0)) return 0;
  return d >= 9.2e18 ? kMax : static_cast<int64_t>(d);
}

// The search record reduced to the six keys the pages read.
OrderedJson hitOf(const Json& h) {
  OrderedJson out = OrderedJson::object();
  out["project_id"] = stringOf(h, "project_id");
  out["slug"] = stringOf(h, "slug");
  out["title"] = stringOf(h, "title");
  out["description"] = stringOf(h, "description");
  out["downloads"] = countOf(h, "downloads");
  out["icon_url"] = stringOf(h, "icon_url");
  return out;
}

struct pickedFile {
  std::string url, name, sha1;
  int64_t size = 0;  // as the index gives it; 0 = not given
};

// The first file marked primary, else the first file; its name without folders.
Result<pickedFile> pickFile(const Json& version) {
  auto files = version.find("files");
  if (files == version.end() || !files->is_array() || files->empty()) {
    return ops::Errorf(404, "该版本没有可下载文件");
  }
  const Json* chosen = nullptr;
  for (const Json& f : *files) {
    if (!f.is_object()) continue;
    if (chosen == nullptr) chosen = &f;
    auto p = f.find("primary");
    if (p != f.end() && p->is_boolean() && p->get<bool>()) {
      chosen = &f;
      break;
    }
  }
  if (chosen == nullptr) return ops::Errorf(404, "该版本没有可下载文件");
  pickedFile out{.url = stringOf(*chosen, "url"), .name = stringOf(*chosen, "filename")};
  if (auto h = chosen->find("hashes"); h != chosen->end() && h->is_object()) {
    out.sha1 = stringOf(*h, "sha1");
  }
  if (auto z = chosen->find("size"); z != chosen->end() && z->is_number_integer()) {
    out.size = std::max<int64_t>(0, z->get<int64_t>());
  }
  size_t cut = out.name.find_last_of("/\\");
  if (cut != std::string::npos) out.name.erase(0, cut + 1);
  return out;
}

}  // namespace

void cat::resourceOps() {
  auto self = shared_from_this();
  const std::string api = ModrinthAPI.empty() ? app::Endpoints{}.modrinth_api : ModrinthAPI;

  reg->Register(ops::Op{
      .Name = "instance.resources.search",
      .Title = "在 Modrinth 搜索模组或插件",
      .Desc = "按实例的核心和版本过滤（要联网），按下载量排序取前 20 个。",
      .Params = withInst({{"q", String("搜索词")}}),
      .Level = Level::R,
      .Run = [self, api](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<resourceArgs>(args);
        if (!a) return a.error();
        auto in = self->get(a->inst);
        if (!in) return in.error();
        const inst::Settings s = (*in)->SettingsSnapshot();
        auto layout = resourceLayout(s.Core);
        if (!layout) return Error("该核心不支持安装模组/插件");
        Json facets = Json::array({Json::array({"project_type:" + layout->ptype})});
        Json loaders = Json::array();
        for (const auto& l : layout->loaders) loaders.push_back("categories:" + l);
        facets.push_back(std::move(loaders));
        if (layout->ptype == "mod") facets.push_back(Json::array({"versions:" + s.MC}));
        std::string url =
            fmt::format("{}/search?limit={}&index=downloads&query={}&facets={}", api, kMaxHits,
                        util::QueryEscape(a->q), util::QueryEscape(facets.dump()));
        util::Deadline deadline(ctx.stop, kSearchLimit);
        if (!deadline.started()) return ops::Wrap(503, deadline.started().error());
        auto doc = dl::FetchJSON(deadline.token(), {url});
        if (!doc)
          return ops::Wrapf(502, doc.error(), "Modrinth 搜索失败: {}", doc.error().message());
        OrderedJson hits = OrderedJson::array();
        if (auto h = doc->find("hits"); doc->is_object() && h != doc->end() && h->is_array()) {
          for (const Json& hit : *h) {
            if (hits.size() >= kMaxHits) break;
            if (hit.is_object()) hits.push_back(hitOf(hit));
          }
        }
        OrderedJson out = OrderedJson::object();
        out["type"] = layout->ptype;
        out["hits"] = std::move(hits);
        return out;
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.resources.install",
      .Title = "从 Modrinth 安装模组或插件",
      .Desc = "下载这个项目兼容当前核心和版本的最新文件（校验 SHA-1），放进 mods 或 plugins。",
      .Params = withInst({{"projectId", String("Modrinth 项目 ID（见搜索结果的 project_id）")}}),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<resourceArgs>(args);
        if (!a) return a.error();
        auto in = self->get(a->inst);
        if (!in) return in.error();
        const inst::Settings s = (*in)->SettingsSnapshot();
        return std::optional<ops::Plan>(
            ops::Plan{.Summary = fmt::format("给「{}」（{} {}）安装 Modrinth 项目 {}", (*in)->Name,
                                             s.Core, s.MC, a->projectId)});
      },
      .Run = [self, api](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<resourceArgs>(args);
        if (!a) return a.error();
        auto in = self->get(a->inst);
        if (!in) return in.error();
        if (a->projectId.empty()) return Error("缺少项目 ID");
        const inst::Settings s = (*in)->SettingsSnapshot();
        auto layout = resourceLayout(s.Core);
        if (!layout) return Error("该核心不支持安装模组/插件");
        std::string url =
            fmt::format("{}/project/{}/version?loaders={}", api, mcsrc::EscapeSegment(a->projectId),
                        util::QueryEscape(modcart::jsonList(layout->loaders)));
        if (layout->ptype == "mod")
          url += "&game_versions=" + util::QueryEscape(modcart::jsonList({s.MC}));

        util::Deadline deadline(ctx.stop, kInstallLimit);
        if (!deadline.started()) return ops::Wrap(503, deadline.started().error());
        auto list = dl::FetchJSON(deadline.token(), {url});
        if (!list) {
          return ops::Wrapf(502, list.error(), "获取版本信息失败: {}", list.error().message());
        }
        if (!list->is_array() || list->empty()) {
          return ops::Errorf(404, "该资源没有兼容 {} 的版本", s.MC);
        }
        const Json& version = list->front();
        if (!version.is_object()) return ops::Errorf(404, "该版本没有可下载文件");
        auto file = pickFile(version);
        if (!file) return file.error();
        // A name that is no file name (empty, "." or "..") would land beside the folder.
        if (file->name.empty() || file->name == "." || file->name == "..") {
          return ops::Errorf(502, "下载失败: 文件名不合法（{}）", file->name);
        }
        if (file->size > 0 && file->size < kMinResourceSize) {
          return ops::Errorf(502, "下载失败: 文件过小 ({} 字节)，疑似为错误页面", file->size);
        }
        // The mod cart's download: a file name fit for the folder, a SHA-1 and the
        // Modrinth CDN are required, and a file already there is never replaced.
        namespace fs = std::filesystem;
        const std::string folder = (fs::path((*in)->Dir) / layout->folder).string();
        const modcart::File want{
            .FileName = file->name, .URL = file->url, .SHA1 = file->sha1, .Size = file->size};
        auto placed =
            self->ModCart->Download(modcart::Ctx(deadline.token()), folder, nullptr, want);
        if (!placed) {
          return ops::Wrapf(ops::CodeOf(placed.error()), placed.error(), "下载失败: {}",
                            placed.error().message());
        }
        if (placed->existed) {
          auto have = modcart::fileSHA1(placed->path);
          if (!have || *have != util::ToLowerASCII(file->sha1)) {
            return ops::Errorf(409, "{} 里已经有一个叫「{}」的文件，内容不一样，没有覆盖",
                               layout->folder, file->name);
          }
        } else if (std::error_code ec;
                   file->size == 0 &&
                   static_cast<int64_t>(fs::file_size(placed->path, ec)) < kMinResourceSize &&
                   !ec) {
          // The index gave no size and the download came out too small: an error page.
          const auto size = fs::file_size(placed->path, ec);
          fs::remove(placed->path, ec);
          return ops::Errorf(502, "下载失败: 文件过小 ({} 字节)，疑似为错误页面", size);
        }
        OrderedJson out = OrderedJson::object();
        out["file"] = layout->folder + "/" + file->name;
        out["version"] = stringOf(version, "name");
        return out;
      },
  });
}

}  // namespace th::ops::catalog
