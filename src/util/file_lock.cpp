#include "util/file_lock.h"

#include <mutex>
#include <unordered_map>

namespace th::util {

namespace {

namespace fs = std::filesystem;

struct Slot {
  std::mutex mu;
  int users = 0;  // holders and waiters; the entry goes away at 0
};

std::mutex& TableMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Node-based, so a Slot stays where it is while other entries come and go.
std::unordered_map<std::string, Slot>& Table() {
  static auto* table = new std::unordered_map<std::string, Slot>();
  return *table;
}

std::string KeyOf(const fs::path& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) p = fs::absolute(path, ec).lexically_normal();
  if (ec) p = path.lexically_normal();
  return p.string();
}

}  // namespace

FileLock::FileLock(const fs::path& path) : key_(KeyOf(path)) {
  Slot* slot;
  {
    std::lock_guard lock(TableMu());
    slot = &Table()[key_];
    ++slot->users;
  }
  slot->mu.lock();
  slot_ = slot;
}

FileLock::~FileLock() {
  auto* slot = static_cast<Slot*>(slot_);
  slot->mu.unlock();
  std::lock_guard lock(TableMu());
  if (--slot->users == 0) Table().erase(key_);
}

}  // namespace th::util
