/*
 * Checks that a path counts as held while any FileHold on it lives. Paths are compared after
 * cleaning, so different spellings of one file match.
 */
#include "util/file_hold.h"

#include <gtest/gtest.h>

#include <memory>

namespace th::util {
namespace {

TEST(FileHold, OverlappingHoldsKeepTheFileHeldUntilTheLastEnds) {
  auto first = std::make_unique<FileHold>("/data/cache/import/a.zip");
  EXPECT_TRUE(FileHeld("/data/cache/import/a.zip"));
  EXPECT_TRUE(FileHeld("/data/cache//import/./a.zip")) << "paths compare cleaned";
  EXPECT_FALSE(FileHeld("/data/cache/import/b.zip"));
  {
    FileHold second("/data/cache/import/../import/a.zip");
    // The first hold ends while the second still holds the same path, spelled with "..".
    first.reset();
    EXPECT_TRUE(FileHeld("/data/cache/import/a.zip"));
  }
  EXPECT_FALSE(FileHeld("/data/cache/import/a.zip"));
}

}  // namespace
}  // namespace th::util
