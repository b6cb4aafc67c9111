// Console batches reuse the storage of earlier ones. Fresh memory for every batch costs a
// flood of output its page faults; memory just freed costs it too when console viewers
// on other processors still hold its bytes in their caches, for every write must first
// take them back. So a large batch takes the block that has rested longest, and only
// once a dozen others rest behind it. The pool serves floods: once one is over and its
// free memory goes back to the system, the resting blocks go with it (up to 24 of a few
// hundred kilobytes, megabytes an idle program would otherwise keep).
#include "procutil/block_pool.h"

#include <mutex>
#include <utility>
#include <vector>

#include "platform/free_memory.h"

namespace th::procutil {

namespace {

class BlockPool {
 public:
  // Smaller batches are cheap to allocate and are never kept; nor are larger ones than a
  // few of the pump's reads (a long line, a big batch), so that idle memory stays small.
  static constexpr size_t kMinBytes = size_t{16} << 10;
  static constexpr size_t kMaxStorage = size_t{256} << 10;
  static constexpr size_t kRestingBlocks = 12;
  static constexpr size_t kMaxBlocks = 24;

  // Shared by every console, so the memory it keeps idle is bounded however many servers
  // run; never destroyed, since blocks may be let go of during exit.
  static BlockPool& Shared() {
    static auto* pool = [] {
      auto* made = new BlockPool;
      platform::OnReturnFreeMemory([made] { made->Clear(); });
      return made;
    }();
    return *pool;
  }

  LineBlock Take(size_t bytes) {
    if (bytes >= kMinBytes) {
      std::lock_guard lock(mu_);
      if (free_.size() >= kRestingBlocks) {
        // At most twice as large as asked: the console's history keeps whole blocks.
        for (auto it = free_.begin(); it != free_.end(); ++it) {
          if (it->capacity() >= bytes && it->capacity() <= 2 * bytes) {
            LineBlock found = std::move(*it);
            free_.erase(it);
            return found;
          }
        }
      }
    }
    LineBlock fresh;
    fresh.Reserve(bytes, bytes / 64 + 1);
    return fresh;
  }

  // Lets go of every resting block.
  void Clear() {
    std::vector<LineBlock> resting;
    {
      std::lock_guard lock(mu_);
      resting.swap(free_);
    }
  }

  void Put(LineBlock block) {
    if (block.capacity() < kMinBytes || block.storage() > kMaxStorage) return;
    block.Clear();
    std::lock_guard lock(mu_);
    if (free_.size() == kMaxBlocks) free_.erase(free_.begin());
    free_.push_back(std::move(block));
  }

 private:
  std::mutex mu_;
  std::vector<LineBlock> free_;  // the longest resting first
};

struct GiveBack {
  void operator()(LineBlock* block) const {
    BlockPool::Shared().Put(std::move(*block));
    delete block;
  }
};

}  // namespace

LineBlock NewBlock(size_t bytes) { return BlockPool::Shared().Take(bytes); }

std::shared_ptr<const LineBlock> ShareBlock(LineBlock block) {
  return std::shared_ptr<LineBlock>(new LineBlock(std::move(block)), GiveBack{});
}

}  // namespace th::procutil
