/*
 * Serves the companion mod's manifest and jars from the files compiled into the program, finding
 * each by exact path in EmbeddedFiles, and hands them to parse and read, which do the checking.
 */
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

const Error ErrNotInBuild = Error::Fixed(
    "这个版本的 Tarnhold 没有带伙伴模组：伙伴模组的 jar 要在构建 Tarnhold 时放进程序里，"
    "这次构建没有放，所以装不了");

// The embedded table is the Reader, so read checks the jar's size and SHA-256 before returning it.
Result<std::string> Bytes(const Jar& j) { return read(j, readEmbedded); }

bool InBuild() {
  for (const util::EmbeddedFile& f : EmbeddedFiles()) {
    // Any path other than the manifest counts as a jar; an empty table, or one holding only
    // manifest.json, gives false.
    if (f.path != "manifest.json") return true;
  }
  return false;
}

Result<Manifest> Load(std::string_view cdn) {
  auto bytes = readEmbedded("manifest.json");
  // The build always embeds a manifest; a program without one is broken beyond use.
  if (!bytes) std::abort();
  // Comes after the manifest read, so a missing manifest aborts instead of reporting
  // ErrNotInBuild.
  if (!InBuild()) return ErrNotInBuild;
  return parse(*bytes, readEmbedded, cdn);
}

}  // namespace th::companion::jar
