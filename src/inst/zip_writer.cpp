/*
 * Implements ZipWriter. Every byte passes through one 1 MiB buffer, and offset_ counts the
 * buffered bytes too, so Begin knows each local header's file offset when it writes it. Begin
 * writes a header with a zero CRC and zero sizes, or with markers and a zeroed 16-byte Zip64 field
 * when the entry may grow large. WriteFrom streams the data into the buffer, and End patches the
 * CRC and sizes into the header through WriteAt, either in the buffer or on disk. Finish appends a
 * central record per entry and the end records, then flushes and fsyncs. For each entry the calls
 * go Begin, WriteFrom, End, and Finish comes last, once.
 */
#include "inst/zip_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/free_memory.h"
#include "util/files.h"

namespace th::inst {

namespace {

constexpr uint32_t kLocalSignature = 0x04034b50;
constexpr uint32_t kCentralSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kWideEndSignature = 0x06064b50;
constexpr uint32_t kWideLocatorSignature = 0x07064b50;
constexpr uint16_t kWideExtraId = 0x0001;

constexpr size_t kLocalHeaderBytes = 30;
constexpr size_t kWideEndBytes = 56;

constexpr uint16_t kMethodStore = 0;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kNeedsStore = 10;
constexpr uint16_t kNeedsDeflate = 20;
constexpr uint16_t kNeedsWide = 45;
// Made on Unix, by a writer of the format's version 4.5 (the 64-bit extension).
constexpr uint16_t kMadeBy = (3 << 8) | kNeedsWide;
constexpr uint16_t kUtf8Name = 1 << 11;

// 1980-01-01 00:00:00, the first moment the format can hold (a date of 0 is no date).
constexpr uint16_t kDosTime = 0;
// DOS dates pack the years since 1980 in bits 9 and up, the month in bits 5–8 and the day in bits
// 0–4: 0, 1, 1 is 1980-01-01.
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;
// A regular file, rw-r--r--, in the upper half of the external attributes.
constexpr uint32_t kFileAttributes = 0100644u << 16;

constexpr uint32_t kMarker32 = 0xFFFFFFFFu;
constexpr uint16_t kMarker16 = 0xFFFFu;

void Le16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8));
}
void Le32(std::string* out, uint32_t v) {
  Le16(out, static_cast<uint16_t>(v & 0xFFFF));
  Le16(out, static_cast<uint16_t>(v >> 16));
}
void Le64(std::string* out, uint64_t v) {
  Le32(out, static_cast<uint32_t>(v & 0xFFFFFFFFu));
  Le32(out, static_cast<uint32_t>(v >> 32));
}

uint16_t NameFlags(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The UTF-8 flag is set only when some byte is 0x80 or above.
  return ascii ? 0 : kUtf8Name;
}

// Whether an entry of about `expected` original bytes may reach `limit` in either size:
// Deflate can grow data a little, and each compressed piece adds a few bytes.
bool MayReach(uint64_t expected, uint64_t limit) {
  // The slack is 1/64 of the expected size plus 1024. Expected 4,294,000,000 gives a slack of
  // 67,094,774 while the gap to the limit is only 967,295, so the entry is wide. Expected 1 GiB
  // leaves a gap far larger than its slack, so it is not.
  const uint64_t slack = expected / 64 + 1024;
  return expected >= limit || limit - expected <= slack;
}

}  // namespace

void ZipWriter::BufferDeleter::operator()(char* p) const { platform::SystemFree(p); }

Result<std::unique_ptr<ZipWriter>> ZipWriter::Create(const std::filesystem::path& path,
                                                     ZipWriterLimits limits) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("创建 {} 失败: {}", path.string(), util::ErrnoText(errno));
  std::unique_ptr<ZipWriter> w(new ZipWriter(fd, path.string(), limits));
  // The buffer is checked after construction; on failure the unique_ptr's destructor closes the
  // file descriptor.
  if (!w->buffer_) return Errorf("创建 {} 失败: {}", path.string(), util::ErrnoText(ENOMEM));
  return w;
}

ZipWriter::ZipWriter(int fd, std::string path, ZipWriterLimits limits)
    : fd_(fd),
      path_(std::move(path)),
      limits_(limits),
      buffer_(static_cast<char*>(platform::SystemAlloc(kBufferBytes))) {}

ZipWriter::~ZipWriter() { ::close(fd_); }

Status ZipWriter::Failed(int err) const {
  return Errorf("写入 {} 失败: {}", path_, util::ErrnoText(err));
}

Status ZipWriter::Flush() {
  size_t done = 0;
  // Partial writes continue from where they stopped, and EINTR is retried.
  while (done < buffered_) {
    const ssize_t n = ::write(fd_, buffer_.get() + done, buffered_ - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(errno);
    done += static_cast<size_t>(n);
  }
  // Only buffered_ is reset; offset_ already counted these bytes.
  buffered_ = 0;
  return Ok();
}

Status ZipWriter::Put(std::string_view bytes) {
  while (!bytes.empty()) {
    // The buffer is flushed only when it is full, so a partly filled buffer waits for the next
    // call.
    if (buffered_ == kBufferBytes) {
      if (Status st = Flush(); !st) return st;
    }
    const size_t n = std::min(bytes.size(), kBufferBytes - buffered_);
    std::memcpy(buffer_.get() + buffered_, bytes.data(), n);
    buffered_ += n;
    offset_ += n;
    bytes.remove_prefix(n);
  }
  return Ok();
}

Status ZipWriter::WriteAt(uint64_t offset, std::string_view bytes) {
  // `flushed` is the file offset of the first buffered byte. A patch at or after it is copied into
  // the buffer in place, so the patched bytes must lie within what is buffered.
  const uint64_t flushed = offset_ - buffered_;
  if (offset >= flushed) {
    std::memcpy(buffer_.get() + (offset - flushed), bytes.data(), bytes.size());
    return Ok();
  }
  // A patch that straddles the boundary flushes first. Otherwise a later Flush would write the old
  // buffered bytes over the part that pwrite wrote.
  if (offset + bytes.size() > flushed) {
    if (Status st = Flush(); !st) return st;
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n =
        ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed(errno);
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status ZipWriter::Begin(std::string_view name, bool stored, uint64_t expected) {
  Entry e;
  e.name = std::string(name);
  e.stored = stored;
  // Wideness is chosen before any data exists, because the header's length, and so where the data
  // starts, cannot change later.
  e.wide = MayReach(expected, limits_.classic_bytes);
  // offset_ includes the buffered bytes, so this is the header's position in the file.
  e.offset = offset_;
  // The CRC and sizes are filled in by End.
  std::string header;
  Le32(&header, kLocalSignature);
  Le16(&header, e.wide ? kNeedsWide : stored ? kNeedsStore : kNeedsDeflate);
  Le16(&header, NameFlags(name));
  Le16(&header, stored ? kMethodStore : kMethodDeflate);
  Le16(&header, kDosTime);
  Le16(&header, kDosDate);
  Le32(&header, 0);
  Le32(&header, e.wide ? kMarker32 : 0);
  Le32(&header, e.wide ? kMarker32 : 0);
  Le16(&header, static_cast<uint16_t>(name.size()));
  // 20 is the 4-byte id and length plus 16 bytes of data.
  Le16(&header, e.wide ? 20 : 0);
  header.append(name);
  if (e.wide) {
    Le16(&header, kWideExtraId);
    Le16(&header, 16);
    // Placeholders for the uncompressed and compressed sizes; End patches them.
    Le64(&header, 0);
    Le64(&header, 0);
  }
  entries_.push_back(std::move(e));
  return Put(header);
}

Status ZipWriter::End(uint32_t crc, uint64_t size) {
  Entry& e = entries_.back();
  e.crc = crc;
  e.size = size;
  // An entry that reaches the limit without reserved Zip64 room fails: its header cannot grow once
  // data follows it.
  const bool needs_wide = size >= limits_.classic_bytes || e.packed >= limits_.classic_bytes;
  if (needs_wide && !e.wide) {
    return Errorf("写入 {} 失败: {} 比列出时大得多", path_, e.name);
  }
  std::string fields;
  Le32(&fields, crc);
  if (!e.wide) {
    Le32(&fields, static_cast<uint32_t>(e.packed));
    Le32(&fields, static_cast<uint32_t>(size));
    // The CRC, compressed size and size are 12 contiguous bytes starting at header offset 14.
    return WriteAt(e.offset + 14, fields);
  }
  // For a wide entry only the CRC is patched; the 32-bit sizes stay markers.
  if (Status st = WriteAt(e.offset + 14, fields); !st) return st;
  std::string sizes;
  Le64(&sizes, size);
  Le64(&sizes, e.packed);
  // 30 plus the name's length plus 4 skips the Zip64 field's id and length. The size comes before
  // the compressed size there.
  return WriteAt(e.offset + kLocalHeaderBytes + e.name.size() + 4, sizes);
}

std::string ZipWriter::CentralRecord(const Entry& e) const {
  // An entry written with 64-bit sizes in its local header keeps them here too.
  const bool wide_sizes =
      e.wide || e.size >= limits_.classic_bytes || e.packed >= limits_.classic_bytes;
  const bool wide_offset = e.offset >= limits_.classic_bytes;
  std::string extra;
  if (wide_sizes) {
    // The Zip64 field's order is size, compressed size, then offset, and only the marked values
    // appear.
    Le64(&extra, e.size);
    Le64(&extra, e.packed);
  }
  if (wide_offset) Le64(&extra, e.offset);
  std::string out;
  Le32(&out, kCentralSignature);
  Le16(&out, kMadeBy);
  Le16(&out, !extra.empty() ? kNeedsWide : e.stored ? kNeedsStore : kNeedsDeflate);
  Le16(&out, NameFlags(e.name));
  Le16(&out, e.stored ? kMethodStore : kMethodDeflate);
  Le16(&out, kDosTime);
  Le16(&out, kDosDate);
  Le32(&out, e.crc);
  Le32(&out, wide_sizes ? kMarker32 : static_cast<uint32_t>(e.packed));
  Le32(&out, wide_sizes ? kMarker32 : static_cast<uint32_t>(e.size));
  Le16(&out, static_cast<uint16_t>(e.name.size()));
  // The extra length counts the 4-byte id and length header.
  Le16(&out, static_cast<uint16_t>(extra.empty() ? 0 : extra.size() + 4));
  Le16(&out, 0);  // comment
  Le16(&out, 0);  // disk
  Le16(&out, 0);  // internal attributes
  Le32(&out, kFileAttributes);
  Le32(&out, wide_offset ? kMarker32 : static_cast<uint32_t>(e.offset));
  out.append(e.name);
  if (!extra.empty()) {
    Le16(&out, kWideExtraId);
    Le16(&out, static_cast<uint16_t>(extra.size()));
    out.append(extra);
  }
  return out;
}

Status ZipWriter::Finish() {
  // The central directory starts where the last entry's data ended.
  const uint64_t directory = offset_;
  for (const Entry& e : entries_) {
    if (Status st = Put(CentralRecord(e)); !st) return st;
  }
  const uint64_t directory_bytes = offset_ - directory;
  const uint64_t count = entries_.size();
  const bool wide_count = count >= limits_.classic_entries;
  const bool wide_size = directory_bytes >= limits_.classic_bytes;
  const bool wide_offset = directory >= limits_.classic_bytes;
  std::string end;
  if (wide_count || wide_size || wide_offset) {
    // The Zip64 end record begins right after the central directory; the locator below records
    // this offset.
    const uint64_t wide_end = offset_;
    Le32(&end, kWideEndSignature);
    // 56 − 12 = 44 bytes follow this field.
    Le64(&end, kWideEndBytes - 12);  // the record's size after this field
    Le16(&end, kMadeBy);
    Le16(&end, kNeedsWide);
    Le32(&end, 0);  // this disk
    Le32(&end, 0);  // the directory's disk
    Le64(&end, count);
    Le64(&end, count);
    Le64(&end, directory_bytes);
    Le64(&end, directory);
    Le32(&end, kWideLocatorSignature);
    Le32(&end, 0);  // the disk of the record above
    Le64(&end, wide_end);
    Le32(&end, 1);  // disks in all
  }
  Le32(&end, kEndSignature);
  Le16(&end, 0);
  Le16(&end, 0);
  // The entry count is written twice, for this disk and in total, or as the marker.
  Le16(&end, wide_count ? kMarker16 : static_cast<uint16_t>(count));
  Le16(&end, wide_count ? kMarker16 : static_cast<uint16_t>(count));
  Le32(&end, wide_size ? kMarker32 : static_cast<uint32_t>(directory_bytes));
  Le32(&end, wide_offset ? kMarker32 : static_cast<uint32_t>(directory));
  Le16(&end, 0);  // comment
  if (Status st = Put(end); !st) return st;
  if (Status st = Flush(); !st) return st;
  // fsync runs before success is reported, so a done archive is on disk.
  if (::fsync(fd_) != 0) return Failed(errno);
  return Ok();
}

}  // namespace th::inst
