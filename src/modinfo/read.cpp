/*
 * Builds a Mod for one jar path. The file name, disabled flag and size come from the file system;
 * then the jar is opened and its descriptors are tried in a fixed order. The NeoForge or Forge
 * TOML (read together with the manifest) comes first, then the Fabric, Quilt and the two plugin
 * YAML files. The first descriptor found sets Loader and is the only one parsed.
 */
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "modinfo/descriptors.h"
#include "modinfo/jar.h"
#include "modinfo/modinfo.h"
#include "util/text.h"

namespace th::modinfo {

namespace fs = std::filesystem;

namespace {

const char kNeoForgeToml[] = "META-INF/neoforge.mods.toml";
const char kForgeToml[] = "META-INF/mods.toml";
const char kManifest[] = "META-INF/MANIFEST.MF";

// Reads the descriptors of an open jar into `m`, in their order of precedence.
void ReadDescriptors(const Jar& jar, Mod& m) {
  // A manifest that is missing or too large is read as empty text.
  std::string manifest = jar.Read(kManifest).value_or("");

  std::optional<std::string> neo = jar.Read(kNeoForgeToml);
  std::optional<std::string> forge = jar.Read(kForgeToml);
  if (neo || forge) {
    // When both TOML files exist, the NeoForge one is parsed and Loader records both.
    m.Loader = neo ? (forge ? "neoforge+forge" : "neoforge") : "forge";
    ReadModsFile(neo ? *neo : *forge, ManifestValue(manifest, "Implementation-Version"), m);
    // MixinConfigs is split at commas and each name is trimmed; empty names, and names already in
    // m.Mixins (including any the mods file added), are dropped. For example, "a.json,
    // b.json,,a.json" adds a.json and b.json.
    for (const std::string& piece : util::Split(ManifestValue(manifest, "MixinConfigs"), ",")) {
      std::string name(util::TrimSpace(piece));
      if (!name.empty() && std::find(m.Mixins.begin(), m.Mixins.end(), name) == m.Mixins.end()) {
        m.Mixins.push_back(std::move(name));
      }
    }
    return;
  }

  struct Reader {
    const char* entry;
    const char* loader;
    void (*read)(std::string_view, Mod&);
  };
  // The order matters: paper-plugin.yml is tried before plugin.yml.
  static const Reader kReaders[] = {
      {"fabric.mod.json", "fabric", ReadFabric},
      {"quilt.mod.json", "quilt", ReadQuilt},
      {"paper-plugin.yml", "plugin", ReadPlugin},
      {"plugin.yml", "plugin", ReadPlugin},
  };
  for (const Reader& r : kReaders) {
    std::optional<std::string> text = jar.Read(r.entry);
    if (!text) continue;
    m.Loader = r.loader;
    r.read(*text, m);
    return;
  }
  // Err is set only when no descriptor is found; Loader then stays "unknown".
  m.Err = kNoDescriptor;
}

}  // namespace

Mod Read(const std::string& path) {
  Mod m;
  m.File = fs::path(path).filename().string();
  m.Loader = "unknown";
  m.Disabled = util::ToLowerASCII(m.File).ends_with(".disabled");
  std::error_code ec;
  uintmax_t size = fs::file_size(path, ec);
  // The size is 0 when it cannot be read, as Mod documents.
  m.Size = ec ? 0 : static_cast<int64_t>(size);

  Result<Jar> jar = Jar::Open(path);
  if (!jar) {
    // A jar that fails to open still keeps File, Size and Disabled.
    m.Err = kNotZip + jar.error().message();
    return m;
  }
  ReadDescriptors(*jar, m);
  return m;
}

}  // namespace th::modinfo
