/*
 * Turns manifest bytes into a Manifest and validates it in two stages. decodeManifest parses the
 * JSON under a depth limit and copies known members into the structs through the field and decode
 * overloads; a type mismatch anywhere ends decoding with one error. parse then checks the
 * top-level members and hands each jar to checkJar, which shares a set of seen loader and version
 * pairs and a problem list across jars, reads every jar through the caller's Reader and runs
 * checkDependency on each dependency. All problems are collected and joined into one error; the
 * manifest is returned only when none were found.
 */
#include <fmt/format.h>
#include <re2/re2.h>

#include <map>
#include <set>
#include <utility>

#include "companion/jar.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/text.h"

namespace th::companion::jar {

namespace {

// Nesting of the manifest is four levels; anything far deeper is no manifest.
constexpr int kMaxDepth = 32;

// One lowercase letter, then 1 to 63 lowercase letters, digits or underscores, so ids are 2 to 64
// characters long: "a" fails and "ab_1" passes.
const RE2& idPattern() {
  static const RE2 re("^[a-z][a-z0-9_]{1,63}$");
  return re;
}

// Members the record does not name are ignored; a member of the wrong type fails the
// decoding like malformed JSON.
template <typename T>
void field(const Json& j, const char* key, T* out) {
  auto it = j.find(key);
  // A null member leaves the default in place, just as a missing one does; get_to throws
  // Json::exception on a mismatch, and decodeManifest catches it.
  if (it != j.end() && !it->is_null()) it->get_to(*out);
}

void decode(const Json& j, Pinned* p) {
  field(j, "versionId", &p->VersionID);
  field(j, "versionNumber", &p->VersionNumber);
  field(j, "modVersion", &p->ModVersion);
  field(j, "file", &p->File);
  field(j, "size", &p->Size);
  field(j, "sha1", &p->SHA1);
  field(j, "sha512", &p->SHA512);
  field(j, "url", &p->URL);
}

void decode(const Json& j, ModrinthInfo* m) {
  field(j, "projectId", &m->ProjectID);
  field(j, "slug", &m->Slug);
  field(j, "loaders", &m->Loaders);
  field(j, "gameVersions", &m->GameVersions);
  field(j, "versionPattern", &m->VersionPattern);
  field(j, "policy", &m->Policy);
  // Without a tested record, Pinned keeps empty strings and size 0, which checkDependency reports
  // as incomplete.
  if (auto it = j.find("tested"); it != j.end() && !it->is_null()) decode(*it, &m->Tested);
}

void decode(const Json& j, Dependency* d) {
  field(j, "modId", &d->ModID);
  field(j, "name", &d->Name);
  field(j, "versionRange", &d->VersionRange);
  field(j, "side", &d->Side);
  field(j, "license", &d->License);
  if (auto it = j.find("modrinth"); it != j.end() && !it->is_null()) decode(*it, &d->Modrinth);
}

void decode(const Json& j, Jar* r) {
  field(j, "loader", &r->Loader);
  field(j, "minecraft", &r->Minecraft);
  field(j, "loaderVersions", &r->LoaderVersions);
  field(j, "testedLoader", &r->TestedLoader);
  field(j, "java", &r->Java);
  field(j, "file", &r->File);
  field(j, "installName", &r->InstallName);
  field(j, "size", &r->Size);
  field(j, "sha256", &r->SHA256);
  field(j, "client", &r->Client);
  if (auto it = j.find("dependencies"); it != j.end() && !it->is_null()) {
    // get_ref throws when dependencies is not an array; each element fills a freshly appended
    // default Dependency.
    for (const Json& d : it->get_ref<const Json::array_t&>())
      decode(d, &r->Dependencies.emplace_back());
  }
}

Result<Manifest> decodeManifest(std::string_view bytes) {
  // The depth limit rejects deeply nested input before any member is read.
  auto j = util::ParseJSON(bytes, kMaxDepth);
  if (!j) return Error::Wrap("伙伴模组的清单不是合法的 JSON：" + j.error().message(), j.error());
  if (!j->is_object()) return Error("伙伴模组的清单不是合法的 JSON：清单不是一个对象");
  Manifest m;
  // One try covers every member, so a decoding fault yields a single error rather than the problem
  // list that parse builds.
  try {
    field(*j, "schema", &m.Schema);
    // Without a mod record, ModInfo stays empty and parse reports it as incomplete.
    if (auto it = j->find("mod"); it != j->end() && !it->is_null()) {
      field(*it, "id", &m.Mod.ID);
      field(*it, "name", &m.Mod.Name);
      field(*it, "version", &m.Mod.Version);
      field(*it, "license", &m.Mod.License);
      field(*it, "protocol", &m.Mod.Protocol);
    }
    if (auto it = j->find("jars"); it != j->end() && !it->is_null()) {
      for (const Json& r : it->get_ref<const Json::array_t&>()) decode(r, &m.Jars.emplace_back());
    }
  } catch (const Json::exception& e) {
    return Error(fmt::format("伙伴模组的清单不是合法的 JSON：{}", e.what()));
  }
  return m;
}

std::string modText(const ModInfo& m) {
  // Doubled braces print literal braces, giving text such as "{ID:x Name:y Version:1.0 License:MIT
  // Protocol:1}".
  return fmt::format("{{ID:{} Name:{} Version:{} License:{} Protocol:{}}}", m.ID, m.Name, m.Version,
                     m.License, m.Protocol);
}

void checkJar(const Manifest& m, size_t i, const Reader& reader, std::string_view cdn,
              std::set<std::pair<std::string, std::string>>* seen,
              std::vector<std::string>* problems) {
  const Jar& j = m.Jars[i];
  // For example "jars[0]（forge 1.20.1）", which prefixes every problem this jar raises.
  const std::string label = fmt::format("jars[{}]（{} {}）", i, j.Loader, j.Minecraft);
  auto add = [&](std::string text) { problems->push_back(std::move(text)); };
  if (j.Loader != "neoforge" && j.Loader != "forge") {
    add(fmt::format("{}：不认识的加载器 {}", label, util::Quote(j.Loader)));
  }
  // Java below 8 also catches a missing java member, which decodes as 0.
  if (j.Minecraft.empty() || j.LoaderVersions.empty() || j.TestedLoader.empty() ||
      j.Client.empty() || j.Java < 8) {
    add(label + "：缺少 minecraft、loaderVersions、testedLoader、java 或 client");
  }
  // seen is shared across all jars, so only the second and later jar with the same loader and
  // Minecraft pair is reported; Find would only ever return the first.
  if (!seen->insert({j.Loader, j.Minecraft}).second) {
    add(label + "：同一个加载器和 MC 版本出现了两次");
  }
  // With mod version 1.2.0, "tarnhold-companion-forge-1.2.0.jar" passes; the version text may sit
  // anywhere in the name as long as it is followed by ".jar".
  if (!isJarName(j.File) || !isJarName(j.InstallName) ||
      !j.InstallName.starts_with("tarnhold-companion-") ||
      j.InstallName.find("-" + m.Mod.Version + ".jar") == std::string::npos) {
    add(fmt::format("{}：文件名不对（file={} installName={}）", label, util::Quote(j.File),
                    util::Quote(j.InstallName)));
  }
  // The jar is read only when its hash and size are well-formed. read's message already names the
  // file, so it is added without the label.
  if (!isHex(j.SHA256, 64) || j.Size <= 0) {
    add(label + "：sha256 或 size 不对");
  } else if (auto bytes = read(j, reader); !bytes) {
    add(bytes.error().message());
  }
  if (j.Dependencies.empty()) add(label + "：没有列出依赖");
  // Each dependency adds at most one problem, the first that checkDependency finds.
  for (const Dependency& d : j.Dependencies) {
    if (auto problem = checkDependency(d, cdn)) {
      add(fmt::format("{} 的依赖 {}：{}", label, d.ModID, *problem));
    }
  }
}

}  // namespace

// Linear scan; returns the earliest matching jar, or nullptr when none matches.
const Jar* Manifest::Find(std::string_view loader, std::string_view minecraft) const {
  for (const Jar& j : Jars) {
    if (j.Loader == loader && j.Minecraft == minecraft) return &j;
  }
  return nullptr;
}

// Only lowercase a-f is accepted, so a digest written in uppercase fails.
bool isHex(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool isJarName(std::string_view name) {
  static const RE2 re(R"(^[A-Za-z0-9._+-]+\.jar$)");
  return RE2::FullMatch(name, re);
}

std::string sha256Hex(std::string_view bytes) { return util::Sha256Hex(bytes); }

Result<std::string> read(const Jar& j, const Reader& reader) {
  auto bytes = reader(j.File);
  if (!bytes) {
    return Error::Wrap(
        fmt::format("内置的伙伴模组 {} 读不出来：{}", j.File, bytes.error().message()),
        bytes.error());
  }
  // The size is compared first, so the hash is computed only when the sizes agree.
  if (static_cast<int64_t>(bytes->size()) != j.Size || sha256Hex(*bytes) != j.SHA256) {
    return Error(fmt::format(
        "自带的伙伴模组 {} 对不上（大小或校验值），这个 Tarnhold 可能已损坏，请重新下载。",
        j.File));
  }
  return bytes;
}

// The checks run in a fixed order and return the first failure, so fixing one problem can reveal
// the next.
std::optional<std::string> checkDependency(const Dependency& d, std::string_view cdn) {
  if (!RE2::FullMatch(d.ModID, idPattern()) || d.Name.empty() || d.VersionRange.empty() ||
      d.License.empty()) {
    return "缺少 modId、name、versionRange 或 license";
  }
  if (d.Side != "both" && d.Side != "server") {
    return fmt::format("side 只能是 {} 或 {}，现在是 {}", "both", "server", util::Quote(d.Side));
  }
  const ModrinthInfo& m = d.Modrinth;
  if (m.ProjectID.empty() || m.Slug.empty() || m.Loaders.empty() || m.GameVersions.empty()) {
    return "modrinth 缺少 projectId、slug、loaders 或 gameVersions";
  }
  // "tested-first" is the only policy recognised.
  if (m.Policy != "tested-first")
    return fmt::format("不认识的版本选择规则 {}", util::Quote(m.Policy));
  const Pinned& p = m.Tested;
  if (p.VersionID.empty() || p.VersionNumber.empty() || p.ModVersion.empty() ||
      !isJarName(p.File) || p.Size <= 0) {
    return "tested 不完整";
  }
  if (!isHex(p.SHA1, 40) || !isHex(p.SHA512, 128)) return "tested 的 sha1 或 sha512 不对";
  const std::string folder = fmt::format("{}/data/{}/versions/{}/", cdn, m.ProjectID, p.VersionID);
  if (!p.URL.starts_with(folder)) {
    return fmt::format("tested 的下载地址不是这个项目、这个版本的：{}", p.URL);
  }
  // The pattern comes from the manifest and is compiled on each call; Quiet keeps RE2 from logging
  // a bad pattern, which ok() then reports.
  RE2 pattern(m.VersionPattern, RE2::Quiet);
  if (!pattern.ok()) return "versionPattern 不是合法的正则：" + pattern.error();
  // PartialMatch is unanchored, so the pattern matches anywhere in the version number unless it
  // adds its own ^ or $.
  if (!RE2::PartialMatch(p.VersionNumber, pattern)) {
    return fmt::format("tested 的版本 {} 不符合 versionPattern {}", p.VersionNumber,
                       m.VersionPattern);
  }
  return std::nullopt;
}

Result<Manifest> parse(std::string_view bytes, const Reader& reader, std::string_view cdn) {
  auto decoded = decodeManifest(bytes);
  // A decoding failure is returned on its own, because no member can be trusted after it.
  if (!decoded) return decoded.error();
  const Manifest& m = *decoded;
  std::vector<std::string> problems;
  if (m.Schema != 1) problems.push_back(fmt::format("清单格式版本是 {}，只认 1", m.Schema));
  // Restricts the mod version to characters that can appear in a jar file name, since checkJar
  // looks for it in each installName.
  static const RE2 version("^[0-9A-Za-z.+-]+$");
  if (!RE2::FullMatch(m.Mod.ID, idPattern()) || m.Mod.Name.empty() ||
      !RE2::FullMatch(m.Mod.Version, version) || m.Mod.License.empty()) {
    problems.push_back("清单的 mod 不完整：" + modText(m.Mod));
  }
  if (m.Mod.Protocol < 1) problems.push_back(fmt::format("清单的协议版本不对：{}", m.Mod.Protocol));
  if (m.Jars.empty()) problems.push_back("清单里没有 jar");
  std::set<std::pair<std::string, std::string>> seen;
  // Jars are checked in order, so duplicate reports name the later index.
  for (size_t i = 0; i < m.Jars.size(); ++i) checkJar(m, i, reader, cdn, &seen, &problems);
  // One problem per line, in the order they were found.
  if (!problems.empty()) return Error(util::Join(problems, "\n"));
  return decoded;
}

}  // namespace th::companion::jar
