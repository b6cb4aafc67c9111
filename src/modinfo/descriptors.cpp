/*
 * Reads the descriptor files found inside a jar into a Mod: Forge-style TOML, Fabric and Quilt
 * JSON, Bukkit-style plugin YAML, and the jar manifest. Parse failures are not thrown but recorded
 * in m.Err with one of the exported prefixes. The JSON readers share ParseDescriptor and TextOf,
 * which turn wrong types into empty text rather than errors. The plugin reader is a line scanner
 * that remembers which list key, if any, the following indented items belong to.
 */
#include "modinfo/descriptors.h"

#include <algorithm>

#include "modinfo/toml.h"
#include "modinfo/trim.h"
#include "util/json.h"
#include "util/text.h"

namespace th::modinfo {

const char kNotZip[] = "不是有效的 jar（zip）文件：";
const char kNoDescriptor[] =
    "jar 里没有模组或插件的描述文件（mods.toml、fabric.mod.json、plugin.yml）";
const char kModsTomlBad[] = "mods.toml 读不懂：";
const char kFabricBad[] = "fabric.mod.json 读不懂：";
const char kQuiltBad[] = "quilt.mod.json 读不懂：";

namespace {

// A plugin line longer than this stops the scan, keeping what was read up to it.
constexpr size_t kMaxPluginLine = 1024 * 1024;

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Keeps first-seen order while dropping repeats.
void AddOnce(std::vector<std::string>& list, const std::string& s) {
  if (!Contains(list, s)) list.push_back(s);
}

// The member `key` of `obj` when `obj` is an object and the member is text.
std::string TextOf(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A relation's range: a text as it is, a list of texts joined by " || ".
std::string RangeOf(const Json& v) {
  // For example ["1.0", ">=2"] gives "1.0 || >=2"; non-text elements are skipped and any other
  // type gives empty text.
  if (v.is_string()) return v.get<std::string>();
  if (!v.is_array()) return "";
  std::vector<std::string> parts;
  for (const Json& e : v) {
    if (e.is_string()) parts.push_back(e.get<std::string>());
  }
  return util::Join(parts, " || ");
}

// Parses a JSON descriptor; on failure fills Err with `prefix` and the reason.
std::optional<Json> ParseDescriptor(std::string_view text, const char* prefix, Mod& m) {
  Result<Json> doc = util::ParseJSON(text);
  if (!doc) {
    m.Err = prefix + doc.error().message();
    return std::nullopt;
  }
  if (!doc->is_object()) {
    m.Err = std::string(prefix) + "最外层不是 JSON 对象";
    return std::nullopt;
  }
  return std::move(*doc);
}

// A table without modId is skipped. The type is lowercased, so its case does not matter:
// "required" sets Required; "incompatible" and "discouraged" go into Kind and stay not required;
// an empty type falls back to the boolean mandatory; any other type gives a plain optional
// dependency.
void AddModsDep(const table& t, Mod& m) {
  std::string id = t.str("modId");
  if (id.empty()) return;
  Dep d{.ID = id, .Range = t.str("versionRange"), .Side = util::ToUpperASCII(t.str("side"))};
  std::string type = util::ToLowerASCII(t.str("type"));
  if (type == "required") {
    d.Required = true;
  } else if (type == "incompatible" || type == "discouraged") {
    d.Kind = type;
  } else if (type.empty()) {
    d.Required = t.boolean("mandatory");
  }
  m.Deps.push_back(std::move(d));
}

}  // namespace

// CR is dropped only when a LF follows it. The first line whose text before its first colon,
// trimmed, equals key ignoring ASCII case wins. Following lines that start with a space are
// appended without that one space, e.g. "Main-Class: a.b" then " C" gives "a.bC".
std::string ManifestValue(std::string_view manifest, std::string_view key) {
  std::string text;
  text.reserve(manifest.size());
  for (size_t k = 0; k < manifest.size(); ++k) {
    if (manifest[k] == '\r' && k + 1 < manifest.size() && manifest[k + 1] == '\n') continue;
    text.push_back(manifest[k]);
  }
  std::vector<std::string> lines = util::Split(text, "\n");
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    if (!util::EqualFoldASCII(util::TrimSpace(std::string_view(lines[i]).substr(0, colon)), key)) {
      continue;
    }
    std::string value(util::TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
    for (size_t j = i + 1; j < lines.size() && lines[j].starts_with(' '); ++j) {
      value += lines[j].substr(1);
    }
    return value;
  }
  return "";
}

void ReadModsFile(std::string_view text, const std::string& jar_version, Mod& m) {
  TomlDoc doc = parseTOML(text);
  // A parse error is recorded, but the tables that were parsed are still read, so Err and data can
  // both be set.
  if (doc.err) m.Err = kModsTomlBad + doc.err->message();
  bool first_mod = true;
  for (const table& t : doc.tables) {
    if (t.name == "mods") {
      std::string id = t.str("modId");
      if (id.empty()) continue;
      // Only the first mods table with a modId sets ID, Name and Version; later ones are added to
      // Also.
      if (first_mod) {
        first_mod = false;
        m.ID = id;
        m.Name = t.str("displayName");
        m.Version = t.str("version");
        if (m.Version == "${file.jarVersion}") m.Version = jar_version;
      } else {
        AddOnce(m.Also, id);
      }
    } else if (t.name.starts_with("dependencies.")) {
      // Skips the 13 characters of "dependencies." and trims quotes from the owner's id.
      std::string owner(TrimChars(std::string_view(t.name).substr(13), "\"'"));
      // A dependency table is taken when it names the main mod, when no main mod is known yet (so
      // one seen before the mods table counts), or when its name holds a placeholder.
      if (owner == m.ID || m.ID.empty() || owner.find("${") != std::string::npos) {
        AddModsDep(t, m);
      }
    } else if (t.name == "mixins") {
      std::string config = t.str("config");
      if (!config.empty()) AddOnce(m.Mixins, config);
    }
  }
}

// Fields that are missing or not text become empty. Entries of provides other than the mod's own
// ID go to Also; depends entries are required and breaks entries get Kind "incompatible".
void ReadFabric(std::string_view text, Mod& m) {
  std::optional<Json> doc = ParseDescriptor(text, kFabricBad, m);
  if (!doc) return;
  m.ID = TextOf(*doc, "id");
  m.Name = TextOf(*doc, "name");
  m.Version = TextOf(*doc, "version");
  m.Env = TextOf(*doc, "environment");
  if (auto it = doc->find("provides"); it != doc->end() && it->is_array()) {
    for (const Json& p : *it) {
      if (!p.is_string()) continue;
      std::string id = p.get<std::string>();
      if (!id.empty() && id != m.ID) AddOnce(m.Also, id);
    }
  }
  // Json objects keep their members in ascending byte order of the keys.
  if (auto it = doc->find("depends"); it != doc->end() && it->is_object()) {
    for (const auto& [id, range] : it->items()) {
      m.Deps.push_back(Dep{.ID = id, .Range = RangeOf(range), .Required = true});
    }
  }
  if (auto it = doc->find("breaks"); it != doc->end() && it->is_object()) {
    for (const auto& [id, range] : it->items()) {
      m.Deps.push_back(Dep{.ID = id, .Range = RangeOf(range), .Kind = "incompatible"});
    }
  }
  if (auto it = doc->find("mixins"); it != doc->end() && it->is_array()) {
    for (const Json& e : *it) {
      // A mixins entry may be a plain name or an object whose config member names it.
      std::string name = e.is_string() ? e.get<std::string>() : TextOf(e, "config");
      if (!name.empty()) m.Mixins.push_back(std::move(name));
    }
  }
}

// Takes only id, version and metadata.name from the quilt_loader object; when that object is
// missing, m stays as parsing left it. A metadata that is not an object gives an empty Name
// through TextOf.
void ReadQuilt(std::string_view text, Mod& m) {
  std::optional<Json> doc = ParseDescriptor(text, kQuiltBad, m);
  if (!doc) return;
  auto loader = doc->find("quilt_loader");
  if (loader == doc->end() || !loader->is_object()) return;
  m.ID = TextOf(*loader, "id");
  m.Version = TextOf(*loader, "version");
  if (auto meta = loader->find("metadata"); meta != loader->end()) m.Name = TextOf(*meta, "name");
}

std::string PluginScalar(std::string_view s) {
  return std::string(TrimChars(util::TrimSpace(stripComment(s)), "\"'"));
}

// Reads only top-level "key: value" lines and list items below depend or softdepend. name sets
// both ID and Name; depend entries are required and softdepend ones are not. Any other top-level
// key clears list_key, so later items are not credited to an earlier list.
void ReadPlugin(std::string_view text, Mod& m) {
  std::string list_key;
  auto add = [&](const std::string& key, std::string id) {
    m.Deps.push_back(Dep{.ID = std::move(id), .Required = key == "depend"});
  };
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxPluginLine) return;

    // With list_key "depend", the line "  - Vault" adds a required dependency Vault; an item
    // without a space after its dash is ignored.
    if (line.starts_with(' ') || line.starts_with('\t') || line.starts_with('-')) {
      std::string_view nested = util::TrimSpace(line);
      if (nested.starts_with("- ") && !list_key.empty())
        add(list_key, PluginScalar(nested.substr(2)));
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key(util::TrimSpace(line.substr(0, colon)));
    std::string_view value = util::TrimSpace(line.substr(colon + 1));
    list_key.clear();
    if (key == "name") {
      m.ID = m.Name = PluginScalar(value);
    } else if (key == "version") {
      m.Version = PluginScalar(value);
    } else if (key == "depend" || key == "softdepend") {
      if (value.empty()) {
        list_key = key;
        continue;
      }
      // An inline list such as "[Vault, 'Essentials']" loses its brackets and is split on commas,
      // giving Vault and Essentials.
      for (const std::string& piece : util::Split(TrimChars(value, "[]"), ",")) {
        std::string id = PluginScalar(piece);
        if (!id.empty()) add(key, std::move(id));
      }
    }
  }
}

}  // namespace th::modinfo
