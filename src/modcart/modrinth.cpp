/*
 * Turns Modrinth API JSON into the mr records and search hits, and holds the pure choices made
 * over them. Each decoder builds a FieldReader per record and per nested object, reads arrays
 * through readList, and hands back the first failing Status as the Result's error. pickVersion
 * filters versions with compatible, then ranks the rest by typeRank and by parsed publish time.
 * Slug and file-name comparisons go through equalFold, which walks both texts as UTF-8 runes and
 * folds each pair with runeFold. The two category tables are file-level constants that Categories
 * and AllCategories copy out.
 */
#include "modcart/modrinth.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "modcart/json_fields.h"
#include "util/clock.h"
#include "util/text.h"

namespace th::modcart {

namespace {

// Search categories for mods; AllCategories puts these first and in this order.
const std::vector<std::string> kModCategories = {
    "optimization", "utility", "management", "worldgen", "adventure", "technology",
    "magic",        "mobs",    "equipment",  "storage",  "library"};
// Search categories for plugins; five of them also appear in the mod list, which is why
// AllCategories adds only four of these.
const std::vector<std::string> kPluginCategories = {"management",     "utility",  "optimization",
                                                    "economy",        "social",   "minigame",
                                                    "game-mechanics", "worldgen", "library"};

// Simple case folding of one rune through the C library's Unicode tables: two runes
// fold alike when they are equal or share their lower or their upper case form (so the
// Kelvin sign meets "k" and the long s meets "s").
bool runeFold(char32_t a, char32_t b) {
  if (a == b) return true;
  // When both runes are ASCII, only A to Z are shifted by 32, so the locale tables are never
  // consulted for plain text.
  if (a < 0x80 && b < 0x80) {
    auto lower = [](char32_t r) { return r >= 'A' && r <= 'Z' ? r + 32 : r; };
    return lower(a) == lower(b);
  }
  // The locale is created once, on first use, and shared by every later call; it is never freed.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (utf8 == static_cast<locale_t>(0)) return false;
  auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  return towlower_l(wa, utf8) == towlower_l(wb, utf8) ||
         towupper_l(wa, utf8) == towupper_l(wb, utf8);
}

Status readFile(const Json& j, mrFile* out) {
  // The second argument is the record label that FieldReader puts in its error messages.
  FieldReader r(j, "文件");
  r.Str("url", &out->URL).Str("filename", &out->Filename).Bool("primary", &out->Primary);
  r.Int("size", &out->Size);
  // The hashes object is optional, but when it is present its error is returned ahead of the outer
  // reader's status.
  if (const Json* h = r.Member("hashes")) {
    if (Status s = FieldReader(*h, "文件的 hashes").Str("sha1", &out->SHA1).status(); !s) {
      return s;
    }
  }
  return r.status();
}

Status readDep(const Json& j, mrDep* out) {
  return FieldReader(j, "依赖")
      .Str("version_id", &out->VersionID)
      .Str("project_id", &out->ProjectID)
      .Str("file_name", &out->FileName)
      .Str("dependency_type", &out->DependencyType)
      .status();
}

// Reads a JSON array of records with `read`; null is an empty list.
template <typename T>
Status readList(const Json* j, const char* what, Status (*read)(const Json&, T*),
                std::vector<T>* out) {
  // An absent member leaves `out` untouched rather than cleared.
  if (j == nullptr) return Ok();
  // A member that is present but is not an array, JSON null included, is an error naming `what`
  // and the actual type.
  if (!j->is_array()) return Errorf("{} 应为列表，实际是 {}", what, j->type_name());
  // Items are appended after the clear, so on a failing item `out` holds only the items read
  // before it.
  out->clear();
  out->reserve(j->size());
  for (const Json& e : *j) {
    T v;
    if (Status s = read(e, &v); !s) return s;
    out->push_back(std::move(v));
  }
  return Ok();
}

Status readVersion(const Json& j, mrVersion* out) {
  FieldReader r(j, "版本");
  r.Str("id", &out->ID)
      .Str("project_id", &out->ProjectID)
      .Str("version_number", &out->VersionNumber)
      .Str("version_type", &out->VersionType)
      .Str("date_published", &out->DatePublished)
      .StrList("loaders", &out->Loaders)
      .StrList("game_versions", &out->GameVersions);
  // Scalar fields are checked first, so an error in them is reported before any error in files or
  // dependencies.
  if (Status s = r.status(); !s) return s;
  if (Status s = readList<mrFile>(r.Member("files"), "版本的 files", readFile, &out->Files); !s) {
    return s;
  }
  return readList<mrDep>(r.Member("dependencies"), "版本的 dependencies", readDep,
                         &out->Dependencies);
}

Status readProject(const Json& j, mrProject* out) {
  FieldReader r(j, "项目");
  r.Str("id", &out->ID)
      .Str("slug", &out->Slug)
      .Str("title", &out->Title)
      .Str("icon_url", &out->IconURL)
      .Str("project_type", &out->ProjectType)
      .Str("server_side", &out->ServerSide);
  // The licence is a nested object with its own reader and label, and its error wins over the
  // project's.
  if (const Json* lic = r.Member("license")) {
    Status s = FieldReader(*lic, "项目的 license")
                   .Str("id", &out->License.ID)
                   .Str("name", &out->License.Name)
                   .status();
    if (!s) return s;
  }
  return r.status();
}

Status readHit(const Json& j, Hit* out) {
  return FieldReader(j, "搜索结果")
      .Str("project_id", &out->ProjectID)
      .Str("slug", &out->Slug)
      .Str("title", &out->Title)
      .Str("description", &out->Description)
      .Int("downloads", &out->Downloads)
      .Str("icon_url", &out->IconURL)
      .Str("license", &out->License)
      .Str("server_side", &out->ServerSide)
      .status();
}

// The rank of a version type: lower is better.
int typeRank(const std::string& type) {
  // "alpha" and any unknown or empty type all share rank 2.
  if (type == "release") return 0;
  if (type == "beta") return 1;
  return 2;
}

util::SysTime published(const mrVersion& v) {
  auto t = util::ParseRFC3339(v.DatePublished);
  // An unparseable or empty date becomes the earliest time, so it loses to any version whose date
  // parses.
  return t ? *t : util::SysTime::min();
}

}  // namespace

const mrProject* projectSet::find(std::string_view idOrSlug) const {
  // The search runs in list order, so when both an id and a slug match, the earlier project is
  // returned.
  for (const mrProject& p : *this) {
    if (p.ID == idOrSlug || equalFold(p.Slug, idOrSlug)) return &p;
  }
  return nullptr;
}

void to_json(OrderedJson& j, const Hit& hit) {
  j = OrderedJson::object();
  j["project_id"] = hit.ProjectID;
  j["slug"] = hit.Slug;
  j["title"] = hit.Title;
  j["description"] = hit.Description;
  j["downloads"] = hit.Downloads;
  j["icon_url"] = hit.IconURL;
  j["license"] = hit.License;
  // The other keys are written even when empty; only server_side is left out.
  if (!hit.ServerSide.empty()) j["server_side"] = hit.ServerSide;
}

void to_json(OrderedJson& j, const SearchResult& result) {
  j = OrderedJson::object();
  OrderedJson hits = OrderedJson::array();
  for (const Hit& h : result.Hits) hits.push_back(h);
  j["hits"] = std::move(hits);
  j["offset"] = result.Offset;
  j["total"] = result.Total;
  j["more"] = result.More;
}

Result<projectSet> decodeProjects(const Json& j) {
  std::vector<mrProject> list;
  // The whole answer must be an array; JSON null here fails, unlike an absent list member.
  if (Status s = readList<mrProject>(&j, "回复", readProject, &list); !s) return s.error();
  projectSet out;
  out.assign(std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
  return out;
}

Result<mrVersion> decodeVersion(const Json& j) {
  mrVersion v;
  if (Status s = readVersion(j, &v); !s) return s.error();
  return v;
}

Result<std::vector<mrVersion>> decodeVersions(const Json& j) {
  std::vector<mrVersion> out;
  if (Status s = readList<mrVersion>(&j, "回复", readVersion, &out); !s) return s.error();
  return out;
}

Result<std::map<std::string, mrVersion>> decodeVersionFiles(const Json& j) {
  std::map<std::string, mrVersion> out;
  // A null answer gives an empty map, not an error.
  if (j.is_null()) return out;
  if (!j.is_object()) return Errorf("回复应为对象，实际是 {}", j.type_name());
  // The map is keyed by the object's own keys and ordered by them; the first version that fails
  // aborts the whole decode.
  for (const auto& [sha1, v] : j.items()) {
    mrVersion version;
    if (Status s = readVersion(v, &version); !s) return s.error();
    out[sha1] = std::move(version);
  }
  return out;
}

Result<searchAnswer> decodeSearch(const Json& j) {
  searchAnswer out;
  FieldReader r(j, "搜索结果页");
  // total_hits is read before hits, so an error in it hides any error in the list; absent hits
  // leave an empty list.
  r.Int("total_hits", &out.total_hits);
  if (Status s = r.status(); !s) return s.error();
  if (Status s = readList<Hit>(r.Member("hits"), "搜索结果的 hits", readHit, &out.hits); !s) {
    return s.error();
  }
  return out;
}

const mrFile& primaryFile(const std::vector<mrFile>& files) {
  for (const mrFile& f : files) {
    if (f.Primary) return f;
  }
  return files.front();
}

bool compatible(const std::vector<std::string>& loaders, const std::string& gameVersion,
                const mrVersion& v) {
  // Because versions without files are rejected here, any version pickVersion returns meets
  // primaryFile's non-empty precondition.
  if (v.Files.empty()) return false;
  // One shared loader is enough. For example, loaders {"fabric"} against v.Loaders
  // {"quilt","fabric"} gives true, while an empty `loaders` always gives false.
  bool loader = std::any_of(v.Loaders.begin(), v.Loaders.end(), [&](const std::string& l) {
    return std::find(loaders.begin(), loaders.end(), l) != loaders.end();
  });
  if (!loader) return false;
  // An empty game version skips the game-version check entirely.
  if (gameVersion.empty()) return true;
  return std::find(v.GameVersions.begin(), v.GameVersions.end(), gameVersion) !=
         v.GameVersions.end();
}

std::optional<mrVersion> pickVersion(const std::vector<mrVersion>& versions,
                                     const std::vector<std::string>& loaders,
                                     const std::string& gameVersion) {
  const mrVersion* best = nullptr;
  for (const mrVersion& v : versions) {
    if (!compatible(loaders, gameVersion, v)) continue;
    if (best == nullptr) {
      best = &v;
      continue;
    }
    int rank = typeRank(v.VersionType), bestRank = typeRank(best->VersionType);
    // The type rank decides before the date does. For example, an older "release" (rank 0) beats a
    // newer "beta" (rank 1), and between two releases the strictly later one wins. Equal dates
    // keep the earlier entry.
    if (rank < bestRank || (rank == bestRank && published(v) > published(*best))) best = &v;
  }
  if (best == nullptr) return std::nullopt;
  // The result is a copy, so it stays valid after `versions` goes away.
  return *best;
}

bool validID(std::string_view id) {
  // Rejecting "." and ".." keeps an id from standing for a path segment. For example, "sodium"
  // passes, while "a/b" fails on the slash.
  if (id.empty() || id.size() > 100 || id == "." || id == "..") return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

std::string describe(const std::vector<std::string>& loaders, const std::string& gameVersion) {
  std::string out = util::Join(loaders, "/");
  if (!gameVersion.empty()) out += " " + gameVersion;
  return out;
}

std::vector<std::string> Categories(std::string_view kind) {
  // Returns a copy of the table; any kind other than "plugin", including an empty one, gets the
  // mod list.
  return kind == "plugin" ? kPluginCategories : kModCategories;
}

std::vector<std::string> AllCategories() {
  std::vector<std::string> out = kModCategories;
  for (const std::string& c : kPluginCategories) {
    // A linear search over at most 15 entries. Of the plugin list, economy, social, minigame and
    // game-mechanics get appended after the 11 mod categories.
    if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
  }
  return out;
}

std::string jsonList(const std::vector<std::string>& items) { return util::Dump(Json(items)); }

bool equalFold(std::string_view a, std::string_view b) {
  // i and j advance separately, because folded runes can differ in byte length: the three-byte
  // Kelvin sign can match the one-byte "k".
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    char32_t ra, rb;
    // Each length starts at 1, and each side moves on by its own rune length.
    size_t la = 1, lb = 1;
    bool va = util::DecodeRune(a, i, &ra, &la);
    bool vb = util::DecodeRune(b, j, &rb, &lb);
    if (!va || !vb) {
      // An invalid byte only equals the same invalid byte.
      if (va != vb || a[i] != b[j]) return false;
    } else if (!runeFold(ra, rb)) {
      return false;
    }
    i += la;
    j += lb;
  }
  // Both texts must be used up. For example, "k" against "kk" matches the first rune and then
  // fails here.
  return i == a.size() && j == b.size();
}

}  // namespace th::modcart
