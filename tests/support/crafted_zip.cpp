/*
 * Builds a zip archive byte by byte. It writes one local header named after the first entry, then
 * the filler zeros, then one central directory record per entry, then the end records. Counts too
 * big for 16 bits get a Zip64 end record and locator. Sizes too big for 32 bits get all-ones
 * markers, with the real numbers in Zip64 extra fields.
 */
#include "support/crafted_zip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace th::testsupport {

namespace {

// Appends the low `bytes` bytes of v little-endian and drops the rest, e.g. Put(out, 0x1234, 2)
// appends 0x34 then 0x12.
void Put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// An all-ones 32-bit field tells readers the real number is in a Zip64 record.
constexpr uint64_t k32 = 0xFFFFFFFF;

}  // namespace

void CraftZip(const std::filesystem::path& path, const std::vector<CraftedEntry>& entries,
              uint64_t filler, std::optional<uint64_t> claim) {
  std::string out;
  // With no entries the local header still gets a one-character name.
  const std::string first = entries.empty() ? "x" : entries[0].name;
  Put(out, 0x04034b50, 4);
  Put(out, 45, 2);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, 0x21, 2);
  // The CRC and both sizes of the local header are zero.
  Put(out, 0, 4);
  Put(out, 0, 4);
  Put(out, 0, 4);
  Put(out, first.size(), 2);
  Put(out, 0, 2);
  out += first;
  // Filler only lengthens the file; no declared size depends on it.
  out.append(filler, '\0');
  // The central directory starts right after the local header and filler; the end records give
  // this offset.
  const uint64_t cd_at = out.size();
  for (const CraftedEntry& e : entries) {
    // An entry needs the Zip64 extra field once either size reaches 0xFFFFFFFF; exactly 0xFFFFFFFF
    // counts too.
    const bool big = e.size >= k32 || e.comp_size >= k32;
    std::string extra;
    if (big) {
      Put(extra, 0x0001, 2);
      // 16 data bytes: two 8-byte sizes, uncompressed first.
      Put(extra, 16, 2);
      Put(extra, e.size, 8);
      Put(extra, e.comp_size, 8);
    }
    Put(out, 0x02014b50, 4);
    Put(out, (3 << 8) | 45, 2);
    Put(out, 45, 2);
    Put(out, 0, 2);
    Put(out, e.method, 2);
    Put(out, 0, 2);
    Put(out, 0x21, 2);
    Put(out, 0, 4);
    Put(out, big ? k32 : e.comp_size, 4);
    Put(out, big ? k32 : e.size, 4);
    Put(out, e.name.size(), 2);
    Put(out, extra.size(), 2);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, 0, 2);
    Put(out, 0100644u << 16, 4);
    // The local header offset is 0 for every entry, so all entries share the one local header.
    Put(out, 0, 4);
    out += e.name;
    out += extra;
  }
  const uint64_t cd_size = out.size() - cd_at;
  // claim lets the end records disagree with the number of central records actually written.
  const uint64_t n = claim.value_or(entries.size());
  // Above 0xFFFF the 16-bit counts cannot hold n, so the Zip64 records come first; e.g. claim
  // 70000 writes 0xFFFF in the classic record and 70000 in the Zip64 one.
  if (n > 0xFFFF) {
    const uint64_t end64_at = out.size();
    Put(out, 0x06064b50, 4);
    Put(out, 44, 8);
    Put(out, 45, 2);
    Put(out, 45, 2);
    Put(out, 0, 4);
    Put(out, 0, 4);
    Put(out, n, 8);
    Put(out, n, 8);
    Put(out, cd_size, 8);
    Put(out, cd_at, 8);
    Put(out, 0x07064b50, 4);
    Put(out, 0, 4);
    // The locator holds the offset of the Zip64 end record.
    Put(out, end64_at, 8);
    Put(out, 1, 4);
  }
  Put(out, 0x06054b50, 4);
  Put(out, 0, 2);
  Put(out, 0, 2);
  Put(out, std::min<uint64_t>(n, 0xFFFF), 2);
  Put(out, std::min<uint64_t>(n, 0xFFFF), 2);
  // With Zip64 in use, size and offset are all-ones so readers take them from the Zip64 record.
  Put(out, n > 0xFFFF ? k32 : cd_size, 4);
  Put(out, n > 0xFFFF ? k32 : cd_at, 4);
  Put(out, 0, 2);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  // ASSERT in a void function makes a failed write a fatal failure of the calling test.
  ASSERT_TRUE(f.good());
}

}  // namespace th::testsupport
