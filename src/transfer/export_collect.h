// What goes into a pack: the collector the export task walks the server folder with.
// One collector per export, used on the task's thread only.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "modinfo/modinfo.h"
#include "transfer/manifest.h"
#include "transfer/pack_zip.h"
#include "util/result.h"

namespace th::transfer {

class Collector {
 public:
  // `dir`: the server folder; `m`: the manifest whose counts grow with the pack list.
  Collector(std::string dir, Manifest* m) : dir_(std::move(dir)), m_(m) {}

  // Collects one file (folder-relative path, either separator). Returns its size when
  // it joined the pack list, else 0.
  int64_t collect(const std::string& rel, int64_t size, const modinfo::Mod* meta);
  // Walks the folder `rel` whole in name order (a missing folder is no error): regular
  // files only, never "session.lock" or a control file. Symbolic links are never
  // followed, neither `rel` itself (or a folder on its way) nor anything below it: they
  // may lead out of the server folder. Adds the sizes of the files packed to `*bytes`
  // when given.
  Status walk(const std::string& rel, int64_t* bytes = nullptr);
  // Collects a top-level file when it exists as a regular file.
  void single(const std::string& rel);
  // The jar metadata of "mods" or "plugins" for the walk; how many jars it lists.
  size_t readMeta(const std::string& folder);

  const std::vector<packFile>& files() const { return files_; }
  std::vector<packFile>& files() { return files_; }
  const std::vector<std::string>& clashes() const { return clashes_; }
  const std::vector<std::string>& badNames() const { return bad_; }
  // The links met below the top of the server folder, neither followed nor packed
  // (the left-out report lists the top-level ones itself).
  const std::vector<std::string>& links() const { return links_; }

 private:
  Status walkFolder(const std::string& rel, int64_t* bytes);

  const std::string dir_;
  Manifest* const m_;
  std::vector<packFile> files_;
  std::unordered_map<std::string, std::pair<dev_t, ino_t>> folded_;
  std::vector<std::string> clashes_, bad_, links_;
  std::map<std::string, std::map<std::string, modinfo::Mod>> meta_;  // folder → file → mod
};

}  // namespace th::transfer
