// Parse: which kind of archive an upload is, and its index search.
#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "modpack/index.h"
#include "util/text.h"

namespace th::modpack {

namespace {

constexpr std::string_view kMrIndex = "modrinth.index.json";
constexpr std::string_view kCFManifest = "manifest.json";
// Smallest charge per manifest read, so many tiny manifests still use up the budget: a 1 KiB
// manifest costs 64 KiB.
constexpr int64_t kMinManifestCost = 64 << 10;

std::string indexKind(std::string_view file) {
  // Exact, case-sensitive match of the entry's last name.
  if (file == kMrIndex) return "mrpack";
  if (file == kCFManifest) return "curseforge";
  return "";
}

// Whether an index-named entry really is an index; `budget` pays for manifest reads.
bool isIndexFile(const Archive& a, const ZipEntry& e, std::string_view kind, int64_t* budget) {
  // Only manifest.json is checked; modrinth.index.json is accepted without reading it.
  if (kind == "mrpack") return true;
  const int64_t cost = std::max<int64_t>(e.size, kMinManifestCost);
  // When the budget cannot pay or the size is negative, the entry is taken as an index rather than
  // skipped. Read and parse failures below are treated the same way, and parseCurseForge then
  // reports what is wrong with the file.
  if (e.size < 0 || *budget < cost) return true;
  *budget -= cost;
  auto text = a.readZipEntry(e, e.size);
  if (!text) return true;
  auto j = ParseLenient(*text);
  if (!j) return true;
  const std::string type = TextOf(*j, "manifestType");
  // A manifestType decides on its own; without one, a non-null minecraft member is enough.
  if (!type.empty()) return type == "minecraftModpack";
  const OrderedJson* mc = MemberFold(*j, "minecraft");
  return mc != nullptr && !mc->is_null();
}

// The folder list of the several-places errors: sorted, at most four then "…".
std::string FolderList(std::vector<std::string> folders) {
  // Sorts the copy, so six folders show as the first four in order followed by "…".
  std::sort(folders.begin(), folders.end());
  if (folders.size() > 4) {
    folders.resize(4);
    folders.push_back("…");
  }
  return util::Join(folders, "、");
}

}  // namespace

Error hinted(std::string hint, std::string msg) {
  Error e(std::move(msg));
  e.WithHint(std::move(hint));
  return e;
}

std::string PendingNote(std::string_view reason) {
  if (reason == "host") {
    return "下载地址不在 Tarnhold 允许的站点列表里（只允许 Modrinth、GitHub、GitLab），"
           "确认站点可信后才能下载";
  }
  if (reason == "badurl") {
    return "下载地址不是 https（或没有下载地址），任何情况下都不会从不安全地址下载";
  }
  if (reason == "nohash") {
    return "整合包没有提供这个文件的校验值，自动下载没法核对，不能用下载替代你手里的文件";
  }
  return "无法自动下载";
}

bool isWrapperDir(std::string_view folder) {
  static constexpr std::string_view kContent[] = {
      "logs",        "mods",          "cache",         "world",          "config",
      "kubejs",      "worlds",        ".fabric",       "plugins",        "scripts",
      "meta-inf",    "versions",      "datapacks",     "libraries",      "overrides",
      "shaderpacks", "crash-reports", "resourcepacks", "defaultconfigs", "server-overrides"};
  const std::string lower = util::ToLowerASCII(folder);
  // Compared in ASCII lower case: "Mods" is not a wrapper, while any unlisted name such as
  // "MyPack" is.
  return std::find(std::begin(kContent), std::end(kContent), lower) == std::end(kContent);
}

Result<std::optional<indexLoc>> findIndex(const Archive& a) {
  struct nestHit {
    const ZipEntry* mrpack = nullptr;
    const ZipEntry* manifest = nullptr;
  };
  std::map<std::string, nestHit> hits;
  std::vector<std::string> order;
  int64_t budget = kMaxIndexBytes;
  for (const ZipEntry& e : a.entries()) {
    if (e.name.empty() || e.dir) continue;
    const size_t slash = e.name.find('/');
    // A top-level index returns at once, even when nested hits came earlier in entry order.
    if (slash == std::string::npos) {
      const std::string kind = indexKind(e.name);
      if (!kind.empty() && isIndexFile(a, e, kind, &budget)) {
        return std::optional<indexLoc>(indexLoc{&e, kind, ""});
      }
      continue;
    }
    const std::string folder = e.name.substr(0, slash);
    const std::string_view rest = std::string_view(e.name).substr(slash + 1);
    // An empty rest is a folder entry. Entries deeper than one folder are ignored, so only
    // "folder/name" can be a nested index.
    if (rest.empty() || rest.find('/') != std::string_view::npos) continue;
    const std::string kind = indexKind(rest);
    if (kind.empty() || !cleanSingleName(folder) || !isWrapperDir(folder)) continue;
    nestHit& hit = hits[folder];
    const ZipEntry*& slot = kind == "mrpack" ? hit.mrpack : hit.manifest;
    // Only the first accepted index of each kind per folder is kept. A rejected manifest leaves
    // the slot free for a later entry of the same name.
    if (slot != nullptr || !isIndexFile(a, e, kind, &budget)) continue;
    slot = &e;
    // order keeps folders in first-hit order, for the error text and for front() below.
    if (std::find(order.begin(), order.end(), folder) == order.end()) order.push_back(folder);
  }
  // No index anywhere gives an empty optional, which Parse treats as a server archive.
  if (order.empty()) return std::optional<indexLoc>();
  if (order.size() > 1) {
    return hinted("压缩包里有不止一份整合包清单，没法判断用哪份",
                  fmt::format("压缩包里有不止一处整合包清单（{}），没法判断该用哪一份。请只留一份，"
                              "或把 modrinth.index.json / manifest.json 放到最外层再导入。",
                              FolderList(order)));
  }
  const nestHit& hit = hits[order.front()];
  if (hit.mrpack != nullptr && hit.manifest != nullptr) {
    return hinted("同一个文件夹里两种整合包清单都有，没法判断是哪种",
                  fmt::format("「{}」里同时有 modrinth.index.json 和 manifest.json，"
                              "没法判断是哪种整合包。请只留一份再导入。",
                              order.front()));
  }
  if (hit.mrpack != nullptr)
    return std::optional<indexLoc>(indexLoc{hit.mrpack, "mrpack", order.front()});
  return std::optional<indexLoc>(indexLoc{hit.manifest, "curseforge", order.front()});
}

Result<Pack> Parse(const std::string& path, const Policy& policy) {
  auto a = Archive::Open(path);
  if (!a) {
    return Error::Wrap(
        fmt::format("无法打开整合包（需为 .mrpack 或 zip）: {}", a.error().message()), a.error());
  }
  auto loc = findIndex(*a);
  if (!loc) return loc.error();
  // An archive without an index is handed to recognizeServer; a hinted error from findIndex is
  // returned as it is.
  if (!*loc) return recognizeServer(*a, path);
  const indexLoc& at = **loc;
  if (at.kind == "mrpack") return parseMrpack(*a, path, *at.entry, at.root, policy);
  return parseCurseForge(*a, path, *at.entry, at.root);
}

void Pack::Reclassify(const Policy& policy, const TrustFn& trust) {
  std::vector<PendingFile> keep;
  for (PendingFile& p : Pending) {
    // Only "host" entries are looked at again, this time with the trust callback. Moved files keep
    // only their allowed URLs, and the rest stay in their order.
    if (p.Reason == "host") {
      ClassifiedURLs urls = policy.classifyURLs(p.URLs, trust);
      if (!urls.allowed.empty()) {
        Files.push_back({.Path = p.Path, .SHA1 = p.SHA1, .URLs = urls.allowed, .Size = p.Size});
        continue;
      }
    }
    keep.push_back(std::move(p));
  }
  Pending = std::move(keep);
}

}  // namespace th::modpack
