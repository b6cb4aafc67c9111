/*
 * Keeps a process-wide multiset of cleaned paths under one mutex. Each hold inserts one entry and
 * its destructor erases exactly one, so overlapping holds keep the path held until the last ends.
 */
#include "util/file_hold.h"

#include <mutex>
#include <set>

#include "util/files.h"

namespace th::util {

namespace {

std::mutex holds_mu;
std::multiset<std::string, std::less<>>& Holds() {
  static std::multiset<std::string, std::less<>> paths;
  return paths;
}

}  // namespace

FileHold::FileHold(std::string path) : path_(CleanPath(path)) {
  std::lock_guard lock(holds_mu);
  Holds().insert(path_);
}

FileHold::~FileHold() {
  std::lock_guard lock(holds_mu);
  auto& holds = Holds();
  if (auto it = holds.find(path_); it != holds.end()) holds.erase(it);
}

bool FileHeld(const std::string& path) {
  std::lock_guard lock(holds_mu);
  return Holds().contains(CleanPath(path));
}

}  // namespace th::util
