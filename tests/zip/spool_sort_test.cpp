// Sorting lists larger than memory holds: runs on disk, merges of merges, and the order
// of records that compare equal.
#include "zip/spool_sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "inst/temp_dir.h"

namespace th::zip {
namespace {

using inst::testing::TempDir;

// Records "<key>:<serial>" ordered by key alone, so that ties show the order kept.
bool ByKey(std::string_view a, std::string_view b) {
  return a.substr(0, a.find(':')) < b.substr(0, b.find(':'));
}

TEST(SpoolSort, PutsAnyNumberOfRecordsInOrderAndKeepsTiesInTheOrderAdded) {
  struct Case {
    std::string name;
    size_t records;
    size_t run_bytes;
    size_t runs_at_least;  // written to disk
  } cases[] = {
      {.name = "nothing", .records = 0, .run_bytes = 0, .runs_at_least = 0},
      {.name = "one run, in memory", .records = 5000, .run_bytes = 1 << 20, .runs_at_least = 0},
      {.name = "a few runs, one merge", .records = 5000, .run_bytes = 0, .runs_at_least = 2},
      {.name = "more runs than one merge takes",
       .records = 100000,
       .run_bytes = 0,
       .runs_at_least = 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The smallest run: the longest record and its length.
    SpoolSort sort(dir.path(), ByKey, c.run_bytes);
    std::mt19937 random(7);
    std::vector<std::string> added;
    for (size_t i = 0; i < c.records; ++i) {
      // Few keys, so most records tie with others; now and then a long one.
      std::string key = std::to_string(random() % 97);
      if (i % 1000 == 3) key += std::string(3000, 'k');
      added.push_back(key + ":" + std::to_string(i));
      ASSERT_TRUE(sort.Add(added.back()).ok());
    }
    ASSERT_TRUE(sort.Sort().ok());
    EXPECT_GE(sort.runs_written(), c.runs_at_least);
    EXPECT_EQ(sort.count(), c.records);
    std::stable_sort(added.begin(), added.end(), ByKey);
    std::vector<std::string> got;
    std::string record;
    for (;;) {
      auto next = sort.Next(&record);
      ASSERT_TRUE(next.ok()) << next.error().message();
      if (!*next) break;
      got.push_back(record);
    }
    EXPECT_TRUE(got == added) << "got " << got.size() << " of " << added.size();
  }
}

TEST(SpoolSort, RefusesARecordLongerThanAnyRunAndRecordsOnceSorted) {
  TempDir dir;
  SpoolSort sort(dir.path(), ByKey);
  EXPECT_FALSE(sort.Add(std::string(SpoolSort::kMaxRecord + 1, 'x')).ok());
  ASSERT_TRUE(sort.Add(std::string(SpoolSort::kMaxRecord, 'x')).ok());
  ASSERT_TRUE(sort.Sort().ok());
  EXPECT_FALSE(sort.Add("late").ok());
  std::string record;
  ASSERT_TRUE(*sort.Next(&record));
  EXPECT_EQ(record.size(), SpoolSort::kMaxRecord);
  EXPECT_FALSE(*sort.Next(&record));
}

TEST(SpoolSort, ANextBeforeSortingIsAnError) {
  TempDir dir;
  SpoolSort sort(dir.path(), ByKey);
  std::string record;
  EXPECT_FALSE(sort.Next(&record).ok());
}

}  // namespace
}  // namespace th::zip
