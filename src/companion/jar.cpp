#include "companion/jar.h"

#include <cstdlib>
#include <span>

#include "util/embed.h"

namespace th::companion::jar {

std::span<const util::EmbeddedFile> EmbeddedFiles();

namespace {

Result<std::string> readEmbedded(const std::string& file) {
  for (const util::EmbeddedFile& f : EmbeddedFiles()) {
    if (f.path == file) return std::string(f.data);
  }
  return Errorf("内置文件里没有 {}", file);
}

}  // namespace

Result<std::string> Bytes(const Jar& j) { return read(j, readEmbedded); }

Result<Manifest> Load(std::string_view cdn) {
  auto bytes = readEmbedded("manifest.json");
  // The build always embeds a manifest; a program without one is broken beyond use.
  if (!bytes) std::abort();
  return parse(*bytes, readEmbedded, cdn);
}

}  // namespace th::companion::jar
