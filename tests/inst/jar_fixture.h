// Server jars made by the tests: a manifest with a main class and the bundled version
// list of the game's own server jar, written as real zips.
#pragma once

#include <filesystem>
#include <string>

#include "support/zip_writer.h"

namespace th::inst::testing {

inline testsupport::ZipItem Manifest(const std::string& main, const std::string& extra = "") {
  std::string text = "Manifest-Version: 1.0\r\n";
  if (!main.empty()) text += "Main-Class: " + main + "\r\n";
  return {"META-INF/MANIFEST.MF", text + extra + "\r\n"};
}

inline testsupport::ZipItem VersionsList(const std::string& id, const std::string& path) {
  return {"META-INF/versions.list", "0123abcd\t" + id + "\t" + path + "\n"};
}

// The game's own server jar of `version` (bundler main class and version list).
inline void WriteVanillaJar(const std::filesystem::path& path, const std::string& version) {
  testsupport::WriteZip(path, {Manifest("net.minecraft.bundler.Main"),
                               VersionsList(version, version + "/server-" + version + ".jar")});
}

}  // namespace th::inst::testing
