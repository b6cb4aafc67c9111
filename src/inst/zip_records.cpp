/*
 * Parses and rebuilds the fixed zip records (end, Zip64 locator, Zip64 end, central and local)
 * from byte views, and works out the sizes and offset that a central or local header holds either
 * in its 32-bit fields or in the Zip64 extra field. Each parser checks the view's length and
 * signature before reading and answers false instead of reading past the end. ParseCentral also
 * reports the record's whole length, so a caller can step to the next record. ResolveCentral and
 * ResolveLocal turn records into Sizes. EncodeCentral rebuilds a central record from those Sizes,
 * and EncodeEnd builds the Zip64 end record and locator, when needed, ahead of the classic end
 * record.
 */
#include "inst/zip_records.h"

#include <algorithm>

namespace th::inst::zip {

namespace {

constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kLocatorSig = 0x07064b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint16_t kZip64Id = 0x0001;

// Little-endian reads at `at`; the caller has checked the length.
uint16_t U16(std::string_view b, size_t at) {
  // Each byte is cast to uint8_t first so that a signed char cannot sign-extend into the high
  // byte; bytes 0x50 0x4b give 0x4b50.
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}
uint32_t U32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(U16(b, at)) | static_cast<uint32_t>(U16(b, at + 2)) << 16;
}
uint64_t U64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(U32(b, at)) | static_cast<uint64_t>(U32(b, at + 4)) << 32;
}

void Put16(std::string* s, uint16_t v) {
  s->push_back(static_cast<char>(v & 0xFF));
  s->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xFFFF));
  Put16(s, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string* s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v & kMax32));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

// A value equal to the limit is written as the marker too, so any such value must also be carried
// in a Zip64 record; EncodeEnd's use of >= keeps that true.
uint32_t Field32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }
uint16_t Field16(uint64_t v) { return v >= kMax16 ? kMax16 : static_cast<uint16_t>(v); }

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
  // Only one-disk archives are accepted: the Zip64 end record's disk must be 0 and the disk total
  // 1.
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
  // The name, extra and comment lengths sit at offsets 28, 30 and 32; their sum is at most 3 ×
  // 65535, so it cannot overflow.
  const size_t n = U16(b, 28), e = U16(b, 30), c = U16(b, 32);
  // The subtraction cannot wrap because the size was checked against kCentralFixed just above.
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

// Walks the id/length headers and answers false when a header or its data would run past the end,
// or when `id` appears twice. An absent id, or an empty extra, answers true with `found` false.
bool FindExtra(std::string_view extra, uint16_t id, std::string_view* data, bool* found) {
  *found = false;
  for (size_t at = 0; at < extra.size();) {
    if (extra.size() - at < 4) return false;
    const uint16_t field = U16(extra, at);
    const size_t len = U16(extra, at + 2);
    if (extra.size() - at - 4 < len) return false;
    if (field == id) {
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
  // Only a marked field takes the next 8 bytes, in the order size, compressed size, offset. With
  // size and compressed size marked and offset 100, the Zip64 field must hold exactly 16 bytes.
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
  // Afterwards the whole Zip64 field must have been used. A record with marked fields but no Zip64
  // field fails here, because the empty view has fewer than 8 bytes.
  if (!take(r.size32, &out->size) || !take(r.comp32, &out->comp_size) ||
      !take(r.offset32, &out->offset)) {
    return false;
  }
  // A marked disk number would take 4 more bytes; our archives are on one disk.
  return at == z64.size() && (found || at == 0);
}

bool ResolveLocal(const LocalHeader& h, std::string_view extra, Sizes* out) {
  // A local header holds no offset, so offset is always 0. The 64-bit values are read only when a
  // size is marked, and both are then taken, size first, which needs at least 16 bytes.
  out->size = h.size32;
  out->comp_size = h.comp32;
  out->offset = 0;
  if (h.size32 != kMax32 && h.comp32 != kMax32) return true;
  std::string_view z64;
  bool found = false;
  if (!FindExtra(extra, kZip64Id, &z64, &found) || !found || z64.size() < 16) return false;
  out->size = U64(z64, 0);
  out->comp_size = U64(z64, 8);
  return true;
}

bool NeedsZip64(const Sizes& s) {
  // An exact 0xFFFFFFFF counts as needing Zip64 because that value is the marker itself.
  return s.size >= kMax32 || s.comp_size >= kMax32 || s.offset >= kMax32;
}

bool EncodeCentral(const CentralRecord& r, const Sizes& sizes, std::string* out) {
  const bool zip64 = NeedsZip64(sizes);
  std::string z64;
  // When Zip64 is needed, all three values go into the field, marked or not.
  if (zip64) {
    Put64(&z64, sizes.size);
    Put64(&z64, sizes.comp_size);
    Put64(&z64, sizes.offset);
  }
  // The other extra fields as they were, after the Zip64 one.
  std::string extra;
  if (!z64.empty()) {
    Put16(&extra, kZip64Id);
    Put16(&extra, static_cast<uint16_t>(z64.size()));
    extra += z64;
  }
  // Copies every other extra field unchanged and drops any old Zip64 field. A field whose length
  // claims more than remains is cut to what remains, and fewer than 4 trailing bytes are dropped.
  for (size_t at = 0; at + 4 <= r.extra.size();) {
    const size_t len = std::min<size_t>(U16(r.extra, at + 2), r.extra.size() - at - 4);
    if (U16(r.extra, at) != kZip64Id) extra.append(r.extra.substr(at, 4 + len));
    at += 4 + len;
  }
  // The rebuilt extra has to fit the record's 16-bit length field, or the record is not encoded.
  if (extra.size() > kMax16) return false;
  out->clear();
  Put32(out, kCentralSig);
  Put16(out, r.made_by);
  // The version needed is raised to kZip64Version only when a Zip64 field is written, and never
  // lowered.
  Put16(out, z64.empty() ? r.needed : std::max(r.needed, kZip64Version));
  Put16(out, r.flags);
  Put16(out, r.method);
  Put16(out, r.time);
  Put16(out, r.date);
  Put32(out, r.crc);
  // The compressed size comes before the uncompressed size in a central record.
  Put32(out, zip64 ? kMax32 : static_cast<uint32_t>(sizes.comp_size));
  Put32(out, zip64 ? kMax32 : static_cast<uint32_t>(sizes.size));
  Put16(out, static_cast<uint16_t>(r.name.size()));
  Put16(out, static_cast<uint16_t>(extra.size()));
  Put16(out, static_cast<uint16_t>(r.comment.size()));
  Put16(out, r.disk);
  Put16(out, r.internal);
  Put32(out, r.external);
  Put32(out, zip64 ? kMax32 : static_cast<uint32_t>(sizes.offset));
  out->append(r.name);
  out->append(extra);
  out->append(r.comment);
  return true;
}

std::string EncodeEnd(uint64_t entries, uint64_t cd_size, uint64_t cd_offset, bool zip64) {
  // Any value at its limit forces the Zip64 records. Exactly 0xFFFF entries also gets them, since
  // the classic field would show only the marker.
  zip64 = zip64 || entries >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32;
  std::string out;
  if (zip64) {
    // The Zip64 end record is placed directly after the central directory: with the directory at
    // 5,000,000,000 and 100 bytes long, it starts at 5,000,000,100. The caller must write this
    // string there.
    const uint64_t end64_at = cd_offset + cd_size;
    Put32(&out, kEnd64Sig);
    // The stored size leaves out the 12 bytes of signature and size field.
    Put64(&out, kEnd64Size - 12);
    Put16(&out, (3 << 8) | kZip64Version);  // made on Unix
    Put16(&out, kZip64Version);
    Put32(&out, 0);
    Put32(&out, 0);
    Put64(&out, entries);
    Put64(&out, entries);
    Put64(&out, cd_size);
    Put64(&out, cd_offset);
    Put32(&out, kLocatorSig);
    Put32(&out, 0);
    Put64(&out, end64_at);
    // One disk in all, matching what ParseLocator accepts.
    Put32(&out, 1);
  }
  Put32(&out, kEndSig);
  Put16(&out, 0);
  Put16(&out, 0);
  Put16(&out, Field16(entries));
  Put16(&out, Field16(entries));
  Put32(&out, Field32(cd_size));
  Put32(&out, Field32(cd_offset));
  Put16(&out, 0);
  return out;
}

}  // namespace th::inst::zip
