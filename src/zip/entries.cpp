// Reading a zip archive's end records, the kind of its entries and their host.
#include "zip/entries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/zip_lib.h"
#include "util/files.h"
#include "zip/central.h"
#include "zip/records.h"

namespace th::zip {

namespace {

// The end record's comment length is a 16-bit field, so the record starts at most this many bytes
// plus its own size before the end of the file.
constexpr size_t kMaxComment = 0xFFFF;

// Reads `bytes` bytes at `at` as a little-endian unsigned number, so "\x34\x12" at 0 with 2 bytes
// gives 0x1234. Callers keep at + bytes within `b`.
uint64_t LE(std::string_view b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) {
    v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  }
  return v;
}

// Info-ZIP's zip numbers the hosts its own way: on Windows NTFS it writes 11, the number
// the format's own table gives MVS (which no world comes from), not 10.
constexpr uint8_t kInfoZipNtfs = 11;

}  // namespace

bool dosHost(uint8_t host) {
  return host == ZIP_OPSYS_DOS || host == ZIP_OPSYS_WINDOWS_NTFS || host == kInfoZipNtfs ||
         host == ZIP_OPSYS_VFAT;
}

Result<uint64_t> declaredEntriesIn(uint64_t file_size, const ReadAtFn& read_at) {
  auto end = readEndRecords(file_size, read_at);
  if (!end) return end.error();
  return end->entries;
}

Result<EndRecords> readEndRecords(uint64_t file_size, const ReadAtFn& read_at) {
  if (file_size < kEndSize) return Error("不是 zip 文件");
  const size_t tail_len =
      static_cast<size_t>(std::min<uint64_t>(file_size, kEndSize + kMaxComment));
  auto tail = read_at(file_size - tail_len, tail_len);
  if (!tail) return tail.error();
  // A short tail is refused because every offset below is counted from tail_len.
  if (tail->size() != tail_len) return Error("读取 zip 结尾失败");
  // The last end record whose comment length reaches exactly to the end of the file,
  // else the last one found at all (the way lenient readers look).
  size_t found = std::string::npos;
  // Walks down from the last place where a whole fixed record fits. For example, with tail_len 100
  // and kEndSize 22, a signature at 78 whose comment length is 0 ends at exactly 100 and wins at
  // once.
  for (size_t i = tail_len - kEndSize + 1; i-- > 0;) {
    if (LE(*tail, i, 4) != kEndSig) continue;
    if (found == std::string::npos) found = i;
    if (i + kEndSize + LE(*tail, i + 20, 2) == tail_len) {
      found = i;
      break;
    }
  }
  if (found == std::string::npos) return Error("找不到 zip 的目录结尾");
  EndRecords end;
  // Offsets 8 and 10 hold the counts for this disk and in total, and the larger one is kept.
  end.entries = std::max(LE(*tail, found + 8, 2), LE(*tail, found + 10, 2));
  end.directory_size = LE(*tail, found + 12, 4);
  end.directory_at = LE(*tail, found + 16, 4);
  // A Zip64 locator right before the end record points at the Zip64 end record.
  const uint64_t end_at = file_size - tail_len + found;
  end.end_at = end_at;
  if (end_at >= kLocatorSize) {
    auto loc = read_at(end_at - kLocatorSize, kLocatorSize);
    if (loc && loc->size() == kLocatorSize && LE(*loc, 0, 4) == kLocatorSig) {
      const uint64_t at = LE(*loc, 8, 8);
      // The Zip64 record must fit inside the file. If any read or signature check fails, the
      // classic values stay.
      if (file_size >= kEnd64Size && at <= file_size - kEnd64Size) {
        auto rec = read_at(at, kEnd64Size);
        if (rec && rec->size() == kEnd64Size && LE(*rec, 0, 4) == kEnd64Sig) {
          // Offsets 24 and 32 are the Zip64 counts. The classic count still takes part in the max.
          end.entries = std::max({end.entries, LE(*rec, 24, 8), LE(*rec, 32, 8)});
          end.directory_size = LE(*rec, 40, 8);
          end.directory_at = LE(*rec, 48, 8);
          end.end_at = at;
        }
      }
    }
  }
  return end;
}

ReadAtFn readAtOf(int fd) {
  // The buffer shrinks to the count read, so a read past the end gives a short string that callers
  // must check.
  return [fd](uint64_t offset, size_t n) -> Result<std::string> {
    std::string buf(n, '\0');
    auto got = ReadAt(fd, offset, buf.data(), n);
    if (!got) return got.error();
    buf.resize(*got);
    return buf;
  };
}

Result<uint64_t> declaredEntries(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(util::ErrnoText(errno));
  struct stat st {};
  // The fd is closed on every path once it has opened.
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error(util::ErrnoText(err));
  }
  const ReadAtFn read_at = readAtOf(fd);
  auto count = declaredEntriesIn(static_cast<uint64_t>(st.st_size), read_at);
  ::close(fd);
  return count;
}

EntryKind entryKind(zip_t* z, zip_uint64_t idx, std::string_view name) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (platform::LoadedZip().file_get_external_attributes(z, idx, 0, &opsys, &attributes) != 0) {
    // Without attributes, only a trailing slash decides.
    return name.ends_with('/') ? EntryKind::kFolder : EntryKind::kRegular;
  }
  return entryKindOf(opsys, attributes, name);
}

EntryKind entryKindOf(uint8_t opsys, uint32_t attributes, std::string_view name) {
  EntryKind kind = EntryKind::kRegular;
  if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH) {
    // The Unix mode lies in the high 16 bits, and 0170000 picks its file type. For example,
    // attributes 0x41ED0000 give mode 040755, which is a folder. A type of 0 counts as regular.
    switch ((attributes >> 16) & 0170000) {
      case 0:
      case 0100000:
        break;
      case 0040000:
        kind = EntryKind::kFolder;
        break;
      case 0120000:
        kind = EntryKind::kLink;
        break;
      default:
        kind = EntryKind::kOther;  // devices, pipes, sockets
    }
  } else if (dosHost(opsys) && (attributes & 0x10)) {
    kind = EntryKind::kFolder;
  }
  // A trailing slash makes a folder whatever the attributes say.
  if (name.ends_with('/')) kind = EntryKind::kFolder;
  return kind;
}

bool madeOnDos(zip_t* z, zip_uint64_t idx) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // This is also false when libzip cannot give the attributes.
  return platform::LoadedZip().file_get_external_attributes(z, idx, 0, &opsys, &attributes) == 0 &&
         dosHost(opsys);
}

}  // namespace th::zip
