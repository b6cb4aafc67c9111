// The manifest record: its JSON form, the lenient reader and the rules a pack must
// keep before anything else looks at it.
#include "transfer/manifest.h"

#include <fmt/format.h>

#include "modinfo/modinfo.h"
#include "util/text.h"

namespace th::transfer {

namespace {

// The member of `j` named `key`: the exact name first, else the first whose name matches
// without regard to case (the way the program's earlier readers matched keys).
const OrderedJson* Member(const OrderedJson& j, std::string_view key) {
  // A value that is not an object has no members, so every binder treats it as if the key were
  // missing and leaves its field alone.
  if (!j.is_object()) return nullptr;
  if (auto it = j.find(key); it != j.end()) return &*it;
  // The scan runs only when the exact lookup fails. OrderedJson keeps the document order, so the
  // first key that matches when case is ignored wins: with "Mode" before "MODE" and no "mode",
  // "Mode" is used.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (util::EqualFoldASCII(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Status TypeError(std::string_view key, std::string_view want) {
  return Errorf("{} 应为{}", key, want);
}

// Each binder leaves the field alone for a missing or null member.
Status Bind(const OrderedJson& j, std::string_view key, std::string* out) {
  const OrderedJson* v = Member(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_string()) return TypeError(key, "字符串");
  *out = v->get<std::string>();
  return Ok();
}

Status Bind(const OrderedJson& j, std::string_view key, int64_t* out) {
  const OrderedJson* v = Member(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  // A non-negative integer parses as unsigned, so its range is checked before narrowing:
  // 9223372036854775808 is a type error, not a wrapped negative number.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return TypeError(key, "整数");
    *out = static_cast<int64_t>(v->get<uint64_t>());
    return Ok();
  }
  // Floats fail here, so 1.5 or 1e3 for an integer field is a type error rather than a truncated
  // value.
  if (!v->is_number_integer()) return TypeError(key, "整数");
  *out = v->get<int64_t>();
  return Ok();
}

Status Bind(const OrderedJson& j, std::string_view key, bool* out) {
  const OrderedJson* v = Member(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_boolean()) return TypeError(key, "true 或 false");
  *out = v->get<bool>();
  return Ok();
}

Status Bind(const OrderedJson& j, std::string_view key, std::vector<std::string>* out) {
  const OrderedJson* v = Member(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return TypeError(key, "列表");
  // The old list is cleared only once an array is present. An element of another type then returns
  // the error with the items before it already pushed.
  out->clear();
  for (const auto& item : *v) {
    if (!item.is_string()) return TypeError(key, "文字列表");
    out->push_back(item.get<std::string>());
  }
  return Ok();
}

Status BindMods(const OrderedJson& j, std::string_view key, std::vector<ModEntry>* out) {
  const OrderedJson* v = Member(j, key);
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_array()) return TypeError(key, "列表");
  out->clear();
  for (const auto& item : *v) {
    // A null element keeps its slot as an all-empty ModEntry, so the list keeps the count and
    // positions the JSON had.
    if (item.is_null()) {
      out->emplace_back();
      continue;
    }
    if (!item.is_object()) return TypeError(key, "对象列表");
    ModEntry e;
    // The braced list is built before the loop starts, so every binder runs. The loop then reports
    // the first failure in this field order, not in document order.
    for (Status s :
         {Bind(item, "file", &e.File), Bind(item, "id", &e.ID), Bind(item, "name", &e.Name),
          Bind(item, "version", &e.Version), Bind(item, "loader", &e.Loader),
          Bind(item, "sha1", &e.SHA1), Bind(item, "size", &e.Size)}) {
      if (!s) return s;
    }
    out->push_back(std::move(e));
  }
  return Ok();
}

Status BindObject(const OrderedJson& j, std::string_view key, const OrderedJson** out) {
  const OrderedJson* v = Member(j, key);
  *out = nullptr;
  if (v == nullptr || v->is_null()) return Ok();
  if (!v->is_object()) return TypeError(key, "对象");
  *out = v;
  return Ok();
}

OrderedJson ModsJSON(const std::vector<ModEntry>& mods) {
  // An empty list becomes null, which DecodeManifest reads back as an empty vector.
  if (mods.empty()) return nullptr;
  OrderedJson list = OrderedJson::array();
  for (const auto& e : mods) {
    OrderedJson o;
    // file, sha1 and size are always written, and the four metadata strings only when non-empty.
    // Decoding leaves an absent key empty, so the same ModEntry comes back either way.
    o["file"] = e.File;
    if (!e.ID.empty()) o["id"] = e.ID;
    if (!e.Name.empty()) o["name"] = e.Name;
    if (!e.Version.empty()) o["version"] = e.Version;
    if (!e.Loader.empty()) o["loader"] = e.Loader;
    o["sha1"] = e.SHA1;
    o["size"] = e.Size;
    list.push_back(std::move(o));
  }
  return list;
}

}  // namespace

void Manifest::addMod(std::string_view rel, int64_t size, const modinfo::Mod& meta,
                      std::string sha1) {
  std::string path(rel);
  // Backslashes become "/" first, so a path with "\" separators and the same path with "/" land in
  // the same list with the same File.
  std::replace(path.begin(), path.end(), '\\', '/');
  const std::string first = firstSeg(path);
  std::vector<ModEntry>* list = first == "mods" ? &Mods : first == "plugins" ? &Plugins : nullptr;
  if (list == nullptr) return;
  // File is the part after the last "/": "mods/sub/a.jar" gives "a.jar". With no "/", rfind yields
  // npos and npos + 1 wraps to 0, so the whole path is kept.
  list->push_back(ModEntry{.File = path.substr(path.rfind('/') + 1),
                           .ID = meta.ID,
                           .Name = meta.Name,
                           .Version = meta.Version,
                           .Loader = meta.Loader,
                           .SHA1 = std::move(sha1),
                           .Size = size});
}

OrderedJson ManifestJSON(const Manifest& m) {
  // OrderedJson keeps insertion order, so the keys come out in the order they are assigned here.
  OrderedJson j;
  j["formatVersion"] = m.FormatVersion;
  j["mode"] = m.Mode;
  j["tarnholdVersion"] = m.TarnholdVersion;
  // Written with fractional seconds; DecodeManifest reads it back through util::ParseRFC3339.
  j["exportedAt"] = util::FormatRFC3339Nano(m.ExportedAt);
  j["instance"] = inst::SettingsJSON(m.Instance);
  j["core"] = OrderedJson{
      {"core", m.Core.Core}, {"mc", m.Core.MC}, {"build", m.Core.Build}, {"kind", m.Core.Kind}};
  j["mods"] = ModsJSON(m.Mods);
  j["plugins"] = ModsJSON(m.Plugins);
  j["worldBytes"] = m.WorldBytes;
  j["excluded"] = m.Excluded;
  j["full"] = m.Full;
  j["counts"] = OrderedJson{{"files", m.Counts.Files}, {"bytes", m.Counts.Bytes}};
  return j;
}

std::string EncodeManifest(const Manifest& m) { return util::DumpIndented(ManifestJSON(m)); }

Result<Manifest> DecodeManifest(std::string_view text) {
  // A leading BOM is stripped before parsing, and a parse failure is returned as it is.
  auto parsed = util::ParseOrderedJSON(util::StripBOM(text));
  if (!parsed) return parsed.error();
  const OrderedJson& j = *parsed;
  if (!j.is_object()) return Error("应为 JSON 对象");
  Manifest m;
  std::string exported;
  const OrderedJson* instance = nullptr;
  const OrderedJson* core = nullptr;
  const OrderedJson* counts = nullptr;
  // All twelve top-level binders run as the list is built. instance, core and counts are only
  // located here and are read below, once the top level is known to have the right types.
  for (Status s : {Bind(j, "formatVersion", &m.FormatVersion), Bind(j, "mode", &m.Mode),
                   Bind(j, "tarnholdVersion", &m.TarnholdVersion), Bind(j, "exportedAt", &exported),
                   BindObject(j, "instance", &instance), BindObject(j, "core", &core),
                   BindMods(j, "mods", &m.Mods), BindMods(j, "plugins", &m.Plugins),
                   Bind(j, "worldBytes", &m.WorldBytes), Bind(j, "excluded", &m.Excluded),
                   Bind(j, "full", &m.Full), BindObject(j, "counts", &counts)}) {
    if (!s) return s.error();
  }
  // An empty or absent exportedAt leaves ExportedAt at its zero value instead of failing the
  // decode.
  if (!exported.empty()) {
    auto t = util::ParseRFC3339(exported);
    if (!t) return Errorf("exportedAt 不是有效的时间: {}", exported);
    m.ExportedAt = *t;
  }
  if (instance != nullptr) {
    // The instance object is decoded by inst::SettingsFromJSON, and its error is passed on
    // unwrapped.
    if (Status s = inst::SettingsFromJSON(*instance, &m.Instance); !s) return s.error();
  }
  if (core != nullptr) {
    for (Status s : {Bind(*core, "core", &m.Core.Core), Bind(*core, "mc", &m.Core.MC),
                     Bind(*core, "build", &m.Core.Build), Bind(*core, "kind", &m.Core.Kind)}) {
      if (!s) return s.error();
    }
  }
  if (counts != nullptr) {
    for (Status s :
         {Bind(*counts, "files", &m.Counts.Files), Bind(*counts, "bytes", &m.Counts.Bytes)}) {
      if (!s) return s.error();
    }
  }
  return m;
}

OrderedJson SummaryJSON(const Summary& s) {
  OrderedJson j;
  j["name"] = s.Name;
  j["core"] = s.Core;
  j["mc"] = s.MC;
  if (!s.Build.empty()) j["build"] = s.Build;
  j["kind"] = s.Kind;
  j["mode"] = s.Mode;
  j["full"] = s.Full;
  j["port"] = s.Port;
  j["worldBytes"] = s.WorldBytes;
  j["mods"] = s.Mods;
  j["plugins"] = s.Plugins;
  j["xmxMb"] = s.XmxMB;
  j["javaMajor"] = s.JavaMajor;
  j["exportedAt"] = s.ExportedAt;
  j["tarnholdVersion"] = s.TarnholdVersion;
  j["fileBytes"] = s.FileBytes;
  return j;
}

bool versionLike(std::string_view v) {
  // The empty text passes, so a pack with no build is accepted. "1.20.1" and "1.20.1-rc1+b2" pass,
  // while "1..2", ".1", "1.2 " and anything over 64 bytes fail.
  if (v.empty()) return true;
  if (v.size() > 64 || v.find("..") != std::string_view::npos) return false;
  auto edge = [](char c) { return c == ' ' || c == '.'; };
  if (edge(v.front()) || edge(v.back())) return false;
  for (char c : v) {
    // Only these ASCII bytes pass, so any multi-byte UTF-8 character, "/" or "\" fails.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == ' ' || c == '.' || c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::string fmtBytes(int64_t n) {
  const double d = static_cast<double>(n);
  // Thresholds are tested from the top down in binary units: 1536 gives "1.5 KB", 1048576 gives
  // "1.0 MB" and 1023 gives "1023 B". A negative n also takes the byte form.
  if (n >= (int64_t{1} << 30)) return fmt::format("{:.1f} GB", d / 1073741824.0);
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MB", d / 1048576.0);
  if (n < 1024) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KB", d / 1024.0);
}

std::string shortList(const std::vector<std::string>& items, size_t n) {
  // Five items with n = 3 give "a、b、c 等 5 项". The count is of all the items, not of those left
  // out.
  if (items.size() <= n) return util::Join(items, "、");
  std::vector<std::string> head(items.begin(), items.begin() + static_cast<ptrdiff_t>(n));
  return fmt::format("{} 等 {} 项", util::Join(head, "、"), items.size());
}

std::string firstSeg(std::string_view path) {
  std::string p(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  // find gives npos when there is no "/", and substr(0, npos) keeps the whole text: "server.jar"
  // stays "server.jar", while "mods/a.jar" gives "mods".
  return p.substr(0, p.find('/'));
}

}  // namespace th::transfer
