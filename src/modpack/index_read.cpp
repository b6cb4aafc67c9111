// Reading the two modpack index formats into a Pack.
#include <fmt/format.h>

#include "modpack/index.h"
#include "util/text.h"

namespace th::modpack {

namespace {

// Shared by both parsers: a Quilt loader in either index format ends the parse with this message.
const char kQuilt[] = "暂不支持 Quilt 加载器的整合包";

// The decoding error of an index, wrapping the reader's message.
Error DecodeError(std::string_view file, const Error& cause) {
  return Error::Wrap(fmt::format("解析 {} 失败: {}", file, cause.message()), cause);
}

// The texts of a list of strings (other elements are skipped).
std::vector<std::string> Texts(const OrderedJson* list) {
  std::vector<std::string> out;
  if (list == nullptr || !list->is_array()) return out;
  for (const OrderedJson& v : *list) {
    if (v.is_string()) out.push_back(std::string(util::TrimSpace(v.get<std::string>())));
  }
  return out;
}

}  // namespace

// Top-level members are found with MemberFold and dependency keys by exact match. A missing game
// version fails the parse. Loaders are tried in order: fabric-loader, then neoforge, then forge.
// quilt-loader is refused, and no loader means vanilla.
Result<Pack> parseMrpack(const Archive& a, const std::string& path, const ZipEntry& index,
                         const std::string& root, const Policy& policy) {
  auto doc = a.readZipFile(index);
  if (!doc) return DecodeError("modrinth.index.json", doc.error());
  if (!doc->is_object()) return DecodeError("modrinth.index.json", Error("不是 JSON 对象"));
  Pack p;
  p.Format = "mrpack";
  p.Name = TextOf(*doc, "name");
  p.ZipPath = path;
  p.Root = root;
  p.OverrideDirs = {joinRoot(root, "overrides"), joinRoot(root, "server-overrides")};

  static const OrderedJson kEmpty = OrderedJson::object();
  const OrderedJson* deps = MemberFold(*doc, "dependencies");
  // Missing or non-object dependencies become an empty object, so dep() returns "" for every key
  // and the version check below reports it.
  if (deps == nullptr || !deps->is_object()) deps = &kEmpty;
  // Dependency names are map keys, matched exactly.
  auto dep = [&](const char* key) -> std::string {
    auto it = deps->find(key);
    return it != deps->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  p.MC = dep("minecraft");
  if (p.MC.empty()) return Error("整合包未声明 Minecraft 版本");
  if (std::string v = dep("fabric-loader"); !v.empty()) {
    p.Core = "fabric", p.Loader = v;
  } else if (std::string v = dep("neoforge"); !v.empty()) {
    p.Core = "neoforge", p.Loader = v;
  } else if (std::string v = dep("forge"); !v.empty()) {
    p.Core = "forge", p.Loader = v;
  } else if (!dep("quilt-loader").empty()) {
    return Error(kQuilt);
  } else {
    p.Core = "vanilla";
  }

  const OrderedJson* files = MemberFold(*doc, "files");
  // A pack without a files list is not an error; it then has only its override folders.
  if (files == nullptr || !files->is_array()) return p;
  for (const OrderedJson& f : *files) {
    if (!f.is_object()) continue;
    if (const OrderedJson* env = MemberFold(f, "env"); env != nullptr && env->is_object()) {
      if (TextOf(*env, "server") == "unsupported") continue;  // client-only
    }
    // One unsafe path fails the whole pack instead of skipping that file.
    auto rel = safeRelPath(TextOf(f, "path"));
    if (!rel) return rel.error();
    std::string sha1;
    if (const OrderedJson* hashes = MemberFold(f, "hashes"); hashes != nullptr) {
      sha1 = TextOf(*hashes, "sha1");
    }
    const int64_t size = IntOf(f, "fileSize");
    // classifyURLs drops non-https URLs and splits the rest by host. No trust callback is passed
    // here, so only the configured hosts count as allowed.
    ClassifiedURLs urls = policy.classifyURLs(Texts(MemberFold(f, "downloads")), nullptr);
    PendingFile pending;
    pending.Path = *rel;
    pending.Size = size;
    // Automatic download needs both an allowed URL and a SHA-1.
    if (!urls.allowed.empty() && !sha1.empty()) {
      p.Files.push_back(
          {.Path = *rel, .SHA1 = sha1, .URLs = std::move(urls.allowed), .Size = size});
      continue;
    }
    // An allowed URL without a hash, or only other-host URLs without a hash, gives "nohash".
    // Other-host URLs with a hash give "host", which keeps the hash and URLs so Reclassify can
    // move the file once its host is trusted. No https URL at all gives "badurl".
    if (!urls.allowed.empty() || (!urls.other.empty() && sha1.empty())) {
      pending.Reason = "nohash";
    } else if (!urls.other.empty()) {
      pending.Reason = "host";
      pending.SHA1 = sha1;
      pending.URLs = std::move(urls.other);
    } else {
      pending.Reason = "badurl";
    }
    p.Pending.push_back(std::move(pending));
  }
  return p;
}

Result<Pack> parseCurseForge(const Archive& a, const std::string& path, const ZipEntry& index,
                             const std::string& root) {
  auto doc = a.readZipFile(index);
  if (!doc) return DecodeError("manifest.json", doc.error());
  if (!doc->is_object()) return DecodeError("manifest.json", Error("不是 JSON 对象"));
  Pack p;
  p.Format = "curseforge";
  p.Name = TextOf(*doc, "name");
  p.ZipPath = path;
  p.Root = root;
  std::string overrides = TextOf(*doc, "overrides");
  // The manifest's overrides value names the folder, and "overrides" is used when it is empty.
  p.OverrideDirs = {joinRoot(root, overrides.empty() ? "overrides" : overrides)};

  std::string loader;
  if (const OrderedJson* mc = MemberFold(*doc, "minecraft"); mc != nullptr && mc->is_object()) {
    p.MC = TextOf(*mc, "version");
    if (const OrderedJson* list = MemberFold(*mc, "modLoaders"); list && list->is_array()) {
      for (const OrderedJson& l : *list) {
        if (!l.is_object()) continue;
        // The first loader entry fills loader, and any later entry with primary set replaces it,
        // so the last primary one wins.
        if (BoolOf(l, "primary") || loader.empty()) loader = TextOf(l, "id");
      }
    }
  }
  // Splits at the first dash: "forge-47.2.0" gives core "forge" and loader "47.2.0", while a bare
  // "fabric" gives an empty version. An empty name, as with no modLoaders, and any other name are
  // errors.
  const size_t dash = loader.find('-');
  const std::string name = loader.substr(0, dash);
  const std::string version = dash == std::string::npos ? "" : loader.substr(dash + 1);
  if (name == "forge" || name == "fabric" || name == "neoforge") {
    p.Core = name, p.Loader = version;
  } else if (name == "quilt") {
    return Error(kQuilt);
  } else {
    return Errorf("无法识别整合包加载器: {}", loader);
  }

  if (const OrderedJson* files = MemberFold(*doc, "files"); files && files->is_array()) {
    for (const OrderedJson& f : *files) {
      if (!f.is_object()) continue;
      // Entries without IDs are still kept, with whatever IntOf returns for them.
      p.CFRefs.push_back({.ProjectID = IntOf(f, "projectID"),
                          .FileID = IntOf(f, "fileID"),
                          .Required = BoolOf(f, "required")});
    }
  }
  return p;
}

}  // namespace th::modpack
