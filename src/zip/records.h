// The records of a zip archive that say where each entry lies and how large it is: the
// end records, the central directory's file headers and the local file headers, read from
// bytes. Only what the backup writer needs to check its own archives is here: one disk,
// no encryption, no data descriptors.
//
// A 32-bit size or offset of 0xFFFFFFFF (a count of 0xFFFF) means "see the Zip64 record":
// the Zip64 extra field of a header holds, in this order, the uncompressed size, the
// compressed size and the offset that are so marked; the Zip64 end record holds the
// counts, size and offset of the central directory so marked.
//
// Every parser takes untrusted bytes: it reads nothing outside the bytes given and
// answers false for anything it cannot take.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace th::zip {

inline constexpr uint32_t kLocalSig = 0x04034b50;    // local file header
inline constexpr uint32_t kCentralSig = 0x02014b50;  // central directory file header
inline constexpr uint32_t kEnd64Sig = 0x06064b50;    // Zip64 end of central directory
inline constexpr uint32_t kLocatorSig = 0x07064b50;  // Zip64 end locator
inline constexpr uint32_t kEndSig = 0x06054b50;      // end of central directory
inline constexpr uint16_t kZip64Id = 0x0001;         // the Zip64 extra field
inline constexpr uint32_t kMax32 = 0xFFFFFFFFu;
inline constexpr uint16_t kMax16 = 0xFFFFu;
inline constexpr size_t kEndSize = 22;         // end of central directory record
inline constexpr size_t kLocatorSize = 20;     // Zip64 end locator
inline constexpr size_t kEnd64Size = 56;       // Zip64 end record without extensible data
inline constexpr size_t kCentralFixed = 46;    // central file header before the name
inline constexpr size_t kLocalFixed = 30;      // local file header before the name
inline constexpr uint16_t kZip64Version = 45;  // needed to extract a Zip64 entry

// The end of central directory record, as its fields stand.
struct EndRecord {
  uint16_t disk = 0, cd_disk = 0, entries_here = 0, entries = 0;
  uint32_t cd_size = 0, cd_offset = 0;
  uint16_t comment = 0;
};
bool ParseEnd(std::string_view b, EndRecord* out);  // b: the record's 22 bytes

// The Zip64 end locator: where the Zip64 end record starts.
bool ParseLocator(std::string_view b, uint64_t* end64_offset);  // b: 20 bytes

struct End64Record {
  uint64_t record_size = 0;  // the bytes after this field
  uint64_t entries_here = 0, entries = 0, cd_size = 0, cd_offset = 0;
  uint32_t disk = 0, cd_disk = 0;
};
bool ParseEnd64(std::string_view b, End64Record* out);  // b: at least 56 bytes

// Sizes and offset as a header's 32-bit fields hold them, then as resolved through its
// Zip64 extra field.
struct Sizes {
  uint64_t size = 0;       // uncompressed
  uint64_t comp_size = 0;  // compressed
  uint64_t offset = 0;     // of the local header (central records only)
};

struct CentralRecord {
  uint16_t made_by = 0, needed = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0;
  uint32_t comp32 = 0, size32 = 0, offset32 = 0;
  uint16_t disk = 0, internal = 0;
  uint32_t external = 0;
  std::string_view name, extra, comment;
  size_t length = 0;  // the whole record's bytes
};
// b: from the record's start to the end of the central directory.
bool ParseCentral(std::string_view b, CentralRecord* out);

struct LocalHeader {
  uint16_t needed = 0, flags = 0, method = 0, time = 0, date = 0;
  uint32_t crc = 0, comp32 = 0, size32 = 0;
  uint16_t name_length = 0, extra_length = 0;
};
bool ParseLocalFixed(std::string_view b, LocalHeader* out);  // b: at least 30 bytes

// The data of the extra field `id` in `extra`: false when the fields do not tile `extra`
// exactly or `id` is there twice; *found tells whether it is there.
bool FindExtra(std::string_view extra, uint16_t id, std::string_view* data, bool* found);

// Resolves a central record's sizes and offset the way readers do: each marked field
// takes the next 8 bytes of the Zip64 field, and the field must hold exactly those.
bool ResolveCentral(const CentralRecord& r, Sizes* out);
// Resolves the sizes of a local header at `offset` in the one form every reader takes the
// same way: without a Zip64 field neither size is marked; with one, both are marked and
// the field holds both sizes and then `offset` (Info-ZIP's unzip may read an offset from
// it, see stream.cpp). False for any other form.
bool ResolveLocal(const LocalHeader& h, std::string_view extra, uint64_t offset, Sizes* out);

// Whether a central record of these values needs a Zip64 field.
bool NeedsZip64(const Sizes& s);

}  // namespace th::zip
