// Files compiled into the program (see cmake/Embed.cmake).
//
// The build turns a source folder into a sorted table of EmbeddedFile records whose
// bytes live in the program's read-only data for the whole run. EmbeddedTree is a
// read-only view of such a table with look-ups by path; it copies nothing and may be
// used from any number of threads.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace th::util {

struct EmbeddedFile {
  std::string_view path;  // relative to the embedded folder, "/"-separated: "fonts/a.woff2"
  std::string_view data;
  // The SHA-256 of `data` in lower-case hex, computed by the build; empty in tables made
  // by hand.
  std::string_view sha256;
};

class EmbeddedTree {
 public:
  EmbeddedTree() = default;
  explicit EmbeddedTree(std::span<const EmbeddedFile> files);

  // The file at that path ("index.html", "fonts/x.woff2"), or nullptr.
  const EmbeddedFile* Find(std::string_view path) const;
  // Whether some file lies below that folder ("fonts", or "" for the root).
  bool IsFolder(std::string_view path) const;
  // Every file below that folder, at any depth, in path order.
  std::vector<const EmbeddedFile*> Below(std::string_view folder) const;
  // Every file, in path order.
  std::span<const EmbeddedFile* const> Files() const { return sorted_; }

 private:
  std::vector<const EmbeddedFile*> sorted_;
};

}  // namespace th::util
