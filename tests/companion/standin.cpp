/*
 * Builds in memory a set of mod jars and a JSON manifest that describes them, and can write the
 * set to disk. ModJar makes each jar as a zip with a TOML mod descriptor. MakeStandIn goes through
 * a fixed table of two loader/game-version rows. For each row it makes one companion jar and two
 * dependency jars, and it takes every size and digest from those exact bytes, so the manifest
 * matches what gets written. WriteStandIn puts the manifest and companion jars in one folder and
 * the dependency jars in another, and Dep finds a dependency's pin by loader and mod id.
 */
#include "standin.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/scoped_temp_dir.h"
#include "support/zip_writer.h"
#include "util/crypto.h"

namespace th::companion::testing {
namespace fs = std::filesystem;

std::string ModJar(const std::string& loader, const std::string& id, const std::string& version,
                   const std::vector<std::string>& also) {
  // The descriptor has one [[mods]] table for `id` and one more for each entry of `also`, all at
  // the same `version`.
  std::string toml =
      "modLoader=\"javafml\"\nloaderVersion=\"[1,)\"\nlicense=\"MIT\"\n"
      "[[mods]]\nmodId=\"" +
      id + "\"\nversion=\"" + version + "\"\n";
  for (const std::string& a : also)
    toml += "[[mods]]\nmodId=\"" + a + "\"\nversion=\"" + version + "\"\n";
  // Any loader other than "neoforge" gets the path META-INF/mods.toml.
  const std::string member =
      loader == "neoforge" ? "META-INF/neoforge.mods.toml" : "META-INF/mods.toml";
  // The zip is written to a temporary file only so that its bytes can be read back into a string.
  testsupport::ScopedTempDir tmp;
  const fs::path path = tmp.path() / "m.jar";
  testsupport::WriteZip(path, {{member, toml}, {"pack.mcmeta", "{}"}});
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A linear search where the first match wins; when nothing matches, it throws out_of_range naming
// the loader and mod id.
const StandInDep& StandIn::Dep(const std::string& loader, const std::string& modId) const {
  for (const StandInDep& d : deps) {
    if (d.loader == loader && d.modId == modId) return d;
  }
  throw std::out_of_range(loader + " " + modId);
}

namespace {

struct depRow {
  std::string modId, name, range, projectId, slug, pattern, versionId, versionNumber, modVersion,
      file;
};

// One dependency entry. Size, SHA-1 and SHA-512 come from `bytes`. The url joins the parts, e.g.
// cdn "C", project "p", version "v", file "f.jar" give "C/data/p/versions/v/f.jar".
OrderedJson depJSON(const depRow& r, const std::string& loader, const std::string& mc,
                    const std::string& cdn, const std::string& bytes) {
  return OrderedJson{{"modId", r.modId},
                     {"name", r.name},
                     {"versionRange", r.range},
                     {"side", "server"},
                     {"license", "LGPL-3.0"},
                     {"modrinth",
                      {{"projectId", r.projectId},
                       {"slug", r.slug},
                       {"loaders", {loader}},
                       {"gameVersions", {mc}},
                       {"versionPattern", r.pattern},
                       {"policy", "tested-first"},
                       {"tested",
                        {{"versionId", r.versionId},
                         {"versionNumber", r.versionNumber},
                         {"modVersion", r.modVersion},
                         {"file", r.file},
                         {"size", bytes.size()},
                         {"sha1", util::HashHex(util::Digest::kSHA1, bytes)},
                         {"sha512", util::HashHex(util::Digest::kSHA512, bytes)},
                         {"url", fmt::format("{}/data/{}/versions/{}/{}", cdn, r.projectId,
                                             r.versionId, r.file)}}}}}};
}

}  // namespace

StandIn MakeStandIn(const std::string& cdn) {
  // Each row gives a loader, game version, accepted loader range, tested loader build, Java level
  // and two dependency pins.
  struct jarRow {
    std::string loader, mc, range, tested;
    int java;
    std::vector<depRow> deps;
  } rows[] = {
      {"neoforge",
       "1.21.1",
       "[21.1,)",
       "21.1.265",
       21,
       {{"playerengine", "PlayerEngine", "[1.21.1-1.4.0,1.21.1-1.5)", "nUOXthgN", "playerengine",
         R"(^1\.21\.1-1\.4\.[0-9]+-NeoForge$)", "9cN9nlTk", "1.21.1-1.4.0-NeoForge", "1.21.1-1.4.0",
         "playerengine-neoforge-1.21.1-1.4.0.jar"},
        {"architectury", "Architectury API", "[13.0.8,)", "lhGA9TYQ", "architectury-api",
         R"(^13\.[0-9]+\.[0-9]+\+neoforge$)", "1IiqEQGl", "13.0.11+neoforge", "13.0.11",
         "architectury-13.0.11-neoforge.jar"}}},
      {"forge",
       "1.20.1",
       "[47,)",
       "47.4.28",
       17,
       {{"playerengine", "PlayerEngine", "[1.20.1-1.4.0,1.20.1-1.5)", "nUOXthgN", "playerengine",
         R"(^1\.20\.1-1\.4\.[0-9]+-Forge$)", "wFlD9yTq", "1.20.1-1.4.0-Forge", "1.20.1-1.4.0",
         "playerengine-forge-1.20.1-1.4.0.jar"},
        {"architectury", "Architectury API", "[9.2.14,)", "lhGA9TYQ", "architectury-api",
         R"(^9\.[0-9]+\.[0-9]+\+forge$)", "1MKTLiiG", "9.2.14+forge", "9.2.14",
         "architectury-9.2.14-forge.jar"}}},
  };
  StandIn s;
  s.manifest = OrderedJson{{"schema", 1},
                           {"mod",
                            {{"id", "tarnhold_companion"},
                             {"name", "Tarnhold Companion"},
                             {"version", "0.2.1"},
                             {"license", "MIT"},
                             {"protocol", 1}}},
                           {"jars", OrderedJson::array()}};
  // Rows are handled in table order, so jarFiles[0] and jarBytes[0] are the neoforge jar.
  for (const jarRow& r : rows) {
    // For example, "neoforge" and "1.21.1" give tarnhold-companion-neoforge-1.21.1.jar, and
    // installName adds -0.2.1.
    const std::string file = fmt::format("tarnhold-companion-{}-{}.jar", r.loader, r.mc);
    const std::string bytes = ModJar(r.loader, "tarnhold_companion", "0.2.1");
    OrderedJson deps = OrderedJson::array();
    for (const depRow& d : r.deps) {
      StandInDep dep{.loader = r.loader,
                     .modId = d.modId,
                     .file = d.file,
                     .versionId = d.versionId,
                     .projectId = d.projectId,
                     .bytes = ModJar(r.loader, d.modId, d.modVersion)};
      deps.push_back(depJSON(d, r.loader, r.mc, cdn, dep.bytes));
      s.deps.push_back(std::move(dep));
    }
    // The jar entry's size and sha256 come from the same bytes that go into jarBytes.
    s.manifest["jars"].push_back(OrderedJson{
        {"loader", r.loader},
        {"minecraft", r.mc},
        {"loaderVersions", r.range},
        {"testedLoader", r.tested},
        {"java", r.java},
        {"file", file},
        {"installName", fmt::format("tarnhold-companion-{}-{}-0.2.1.jar", r.loader, r.mc)},
        {"size", bytes.size()},
        {"sha256", util::Sha256Hex(bytes)},
        {"client", "required"},
        {"dependencies", deps}});
    // Both lists are appended together, so index i pairs a file name with its content.
    s.jarFiles.push_back(file);
    s.jarBytes.push_back(bytes);
  }
  return s;
}

// Both folders are made first. Existing files are truncated and overwritten, and a stream left in
// error after a write throws runtime_error with the path.
void WriteStandIn(const StandIn& s, const fs::path& dir, const fs::path& deps) {
  fs::create_directories(dir);
  fs::create_directories(deps);
  auto put = [](const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + p.string());
  };
  // The manifest is written indented, with a trailing newline.
  put(dir / "manifest.json", util::DumpIndented(s.manifest) + "\n");
  for (size_t i = 0; i < s.jarFiles.size(); ++i) put(dir / s.jarFiles[i], s.jarBytes[i]);
  for (const StandInDep& d : s.deps) put(deps / d.file, d.bytes);
}

}  // namespace th::companion::testing
