/*
 * Holds a path-sorted vector of pointers into the caller's table and answers look-ups by binary
 * search. Folder queries search for the folder plus "/" and walk forward while paths share that
 * prefix.
 */
#include "util/embed.h"

#include <algorithm>
#include <string>

namespace th::util {

namespace {

bool PathLess(const EmbeddedFile* a, std::string_view b) { return a->path < b; }

}  // namespace

// Sorting here makes look-ups independent of the order of `files`. The pointers refer into
// `files`, which must outlive the tree.
EmbeddedTree::EmbeddedTree(std::span<const EmbeddedFile> files) {
  sorted_.reserve(files.size());
  for (const EmbeddedFile& f : files) sorted_.push_back(&f);
  std::sort(sorted_.begin(), sorted_.end(),
            [](const EmbeddedFile* a, const EmbeddedFile* b) { return a->path < b->path; });
}

const EmbeddedFile* EmbeddedTree::Find(std::string_view path) const {
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), path, PathLess);
  return it != sorted_.end() && (*it)->path == path ? *it : nullptr;
}

std::vector<const EmbeddedFile*> EmbeddedTree::Below(std::string_view folder) const {
  std::string prefix(folder);
  // "fonts" becomes "fonts/", so "fontsx/a" is not counted; "" stays empty and matches every file.
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  std::vector<const EmbeddedFile*> out;
  for (auto it = std::lower_bound(sorted_.begin(), sorted_.end(), prefix, PathLess);
       it != sorted_.end() && (*it)->path.starts_with(prefix); ++it) {
    out.push_back(*it);
  }
  return out;
}

bool EmbeddedTree::IsFolder(std::string_view path) const {
  std::string prefix(path);
  if (!prefix.empty() && !prefix.ends_with('/')) prefix += '/';
  auto it = std::lower_bound(sorted_.begin(), sorted_.end(), prefix, PathLess);
  return it != sorted_.end() && (*it)->path.starts_with(prefix);
}

}  // namespace th::util
