// What goes into a pack: the collector the export task walks the server folder with.
// One collector per export, used on the task's thread only.
#pragma once

#include <sys/types.h>

#include <map>
#include <set>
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
  // it joined the pack list, else 0. `target`, when given, is where its bytes are read
  // (the file a link of the core points to).
  int64_t collect(const std::string& rel, int64_t size, const modinfo::Mod* meta,
                  const std::string& target = {});
  // Walks the folder `rel` whole in name order (a missing folder is no error): regular
  // files only, never "session.lock" or a control file. Symbolic links are never
  // followed, neither `rel` itself (or a folder on its way) nor anything below it: they
  // may lead out of the server folder. Adds the sizes of the files packed to `*bytes`
  // when given.
  Status walk(const std::string& rel, int64_t* bytes = nullptr);
  // Collects a top-level file when it exists as a regular file.
  void single(const std::string& rel);
  // The core's own start files of a full pack: like single and walk, but a link is
  // followed and the bytes it points to are packed under the link's name (they are
  // the server's, wherever they lie). A link that leads nowhere, to something that
  // cannot be read or to no regular file or folder fails the export: a full pack
  // without its core cannot start.
  Status coreFile(const std::string& rel);
  Status coreWalk(const std::string& rel);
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
  using FileID = std::pair<dev_t, ino_t>;
  // `follow`: the folders entered so far when links are followed (a link back up
  // is entered once), null when they are not.
  Status walkFolder(const std::string& rel, int64_t* bytes, std::set<FileID>* follow = nullptr);
  // Where a link of the core leads: the regular file's path and size, or a folder.
  struct Followed {
    std::string disk;
    int64_t size = 0;
    bool folder = false;
    FileID id{};
  };
  Result<Followed> followCore(const std::string& rel) const;

  const std::string dir_;
  Manifest* const m_;
  std::vector<packFile> files_;
  std::unordered_map<std::string, FileID> folded_;
  std::vector<std::string> clashes_, bad_, links_;
  std::map<std::string, std::map<std::string, modinfo::Mod>> meta_;  // folder → file → mod
};

}  // namespace th::transfer
