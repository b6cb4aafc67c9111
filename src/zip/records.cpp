/*
 * Parses zip records from little-endian bytes. Each parser first checks that the bytes are long
 * enough and begin with the record's signature, then copies fields at fixed offsets. ParseCentral
 * takes its name, extra and comment as views into the given bytes, so they last only as long as
 * those bytes. ResolveCentral and ResolveLocal find the Zip64 extra field with FindExtra and
 * replace marked 32-bit fields with its 64-bit values.
 */
#include "zip/records.h"

#include <algorithm>

namespace th::zip {

namespace {

// Little-endian reads at `at`; the caller has checked the length.
uint16_t U16(std::string_view b, size_t at) {
  // The uint8_t casts stop a negative char from sign-extending; bytes 0x50 0x4b give 0x4b50.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(U16(b, at)) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}
uint64_t U64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(U32(b, at)) | static_cast<uint64_t>(U32(b, at + 4)) << 32;
}

}  // namespace

bool ParseEnd(std::string_view b, EndRecord* out) {
  if (b.size() < kEndSize || U32(b, 0) != kEndSig) return false;
  *out = {.disk = U16(b, 4),
          .cd_disk = U16(b, 6),
          .entries_here = U16(b, 8),
          .entries = U16(b, 10),
          .cd_size = U32(b, 12),
          .cd_offset = U32(b, 16),
          .comment = U16(b, 20)};
  return true;
}

bool ParseLocator(std::string_view b, uint64_t* end64_offset) {
  if (b.size() < kLocatorSize || U32(b, 0) != kLocatorSig) return false;
  // Offset 4 holds the disk with the Zip64 end record and offset 16 the total disk count, so only
  // one-disk archives pass.
  if (U32(b, 4) != 0 || U32(b, 16) != 1) return false;  // one disk
  *end64_offset = U64(b, 8);
  return true;
}

bool ParseEnd64(std::string_view b, End64Record* out) {
  if (b.size() < kEnd64Size || U32(b, 0) != kEnd64Sig) return false;
  *out = {.record_size = U64(b, 4),
          .entries_here = U64(b, 24),
          .entries = U64(b, 32),
          .cd_size = U64(b, 40),
          .cd_offset = U64(b, 48),
          .disk = U32(b, 16),
          .cd_disk = U32(b, 20)};
  return true;
}

bool ParseCentral(std::string_view b, CentralRecord* out) {
  if (b.size() < kCentralFixed || U32(b, 0) != kCentralSig) return false;
  const size_t n = U16(b, 28), e = U16(b, 30), c = U16(b, 32);
  // The three lengths are checked against the bytes after the fixed part, so the substrings below
  // stay inside b.
  if (b.size() - kCentralFixed < n + e + c) return false;
  *out = {.made_by = U16(b, 4),
          .needed = U16(b, 6),
          .flags = U16(b, 8),
          .method = U16(b, 10),
          .time = U16(b, 12),
          .date = U16(b, 14),
          .crc = U32(b, 16),
          .comp32 = U32(b, 20),
          .size32 = U32(b, 24),
          .offset32 = U32(b, 42),
          .disk = U16(b, 34),
          .internal = U16(b, 36),
          .external = U32(b, 38),
          .name = b.substr(kCentralFixed, n),
          .extra = b.substr(kCentralFixed + n, e),
          .comment = b.substr(kCentralFixed + n + e, c),
          .length = kCentralFixed + n + e + c};
  return true;
}

bool ParseLocalFixed(std::string_view b, LocalHeader* out) {
  if (b.size() < kLocalFixed || U32(b, 0) != kLocalSig) return false;
  *out = {.needed = U16(b, 4),
          .flags = U16(b, 6),
          .method = U16(b, 8),
          .time = U16(b, 10),
          .date = U16(b, 12),
          .crc = U32(b, 14),
          .comp32 = U32(b, 18),
          .size32 = U32(b, 22),
          .name_length = U16(b, 26),
          .extra_length = U16(b, 28)};
  return true;
}

bool FindExtra(std::string_view extra, uint16_t id, std::string_view* data, bool* found) {
  *found = false;
  for (size_t at = 0; at < extra.size();) {
    // Each field needs a 4-byte id and length, then len data bytes; three stray bytes at the end,
    // or a length past the end, fail.
    if (extra.size() - at < 4) return false;
    const uint16_t field = U16(extra, at);
    const size_t len = U16(extra, at + 2);
    if (extra.size() - at - 4 < len) return false;
    if (field == id) {
      // A second field with the same id fails, rather than letting either copy win.
      if (*found) return false;
      *found = true;
      *data = extra.substr(at + 4, len);
    }
    at += 4 + len;
  }
  return true;
}

bool ResolveCentral(const CentralRecord& r, Sizes* out) {
  std::string_view z64;
  bool found = false;
  if (!FindExtra(r.extra, kZip64Id, &z64, &found)) return false;
  size_t at = 0;
  // An unmarked field is used as it stands; a marked one takes the next 8 bytes, in the order
  // size, compressed size, offset.
  const auto take = [&](uint32_t field, uint64_t* v) {
    if (field != kMax32) {
      *v = field;
      return true;
    }
    if (z64.size() - at < 8) return false;
    *v = U64(z64, at);
    at += 8;
    return true;
  };
  if (!take(r.size32, &out->size) || !take(r.comp32, &out->comp_size) ||
      !take(r.offset32, &out->offset)) {
    return false;
  }
  // A marked disk number would take 4 more bytes; our archives are on one disk.
  return at == z64.size() && (found || at == 0);
}

bool ResolveLocal(const LocalHeader& h, std::string_view extra, uint64_t offset, Sizes* out) {
  std::string_view z64;
  bool found = false;
  if (!FindExtra(extra, kZip64Id, &z64, &found)) return false;
  out->offset = offset;
  if (!found) {
    out->size = h.size32;
    out->comp_size = h.comp32;
    return h.size32 != kMax32 && h.comp32 != kMax32;
  }
  // Both sizes must be marked and the field 24 bytes: size, compressed size, then the header's own
  // offset, which must match where it was read.
  if (h.size32 != kMax32 || h.comp32 != kMax32 || z64.size() != 24) return false;
  out->size = U64(z64, 0);
  out->comp_size = U64(z64, 8);
  return U64(z64, 16) == offset;
}

bool NeedsZip64(const Sizes& s) {
  // A value equal to 0xFFFFFFFF also needs the field, since in a 32-bit field it would read as the
  // marker.
  return s.size >= kMax32 || s.comp_size >= kMax32 || s.offset >= kMax32;
}

}  // namespace th::zip
