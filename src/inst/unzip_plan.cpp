#include "inst/unzip_plan.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "util/files.h"
#include "util/log.h"
#include "zip/entries.h"
#include "zip/handle.h"

namespace th::inst {

namespace {

constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
constexpr uint16_t kFlagEncrypted = 1;  // bit 0 of the flags

// An entry name, "/" separated, that names a place of its own: "/x", "C:x".
bool Absolute(std::string_view name) {
  if (name.starts_with('/')) return true;
  return name.size() >= 2 && name[1] == ':' &&
         ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
}

// The "/" separated path of `name` relative to `root`, cleaned, or an error when it
// leaves it.
Result<std::string> PathBelow(const std::string& root, const std::string& name,
                              std::string_view raw) {
  const std::string joined = util::CleanPath(root + "/" + name);
  if (!joined.starts_with(root + "/")) return Errorf("备份内含非法路径: {}", raw);
  return joined.substr(root.size() + 1);
}

bool UnderWorld(const std::string& rel, const std::vector<std::string>& worlds) {
  for (std::string w : worlds) {
    std::replace(w.begin(), w.end(), '\\', '/');
    w = util::CleanPath(w);
    if (rel.size() > w.size() + 1 && rel.starts_with(w + "/")) return true;
  }
  return false;
}

// Whether the declared size can be true for the stored data (PlausibleSize for a record
// read without libzip).
bool Plausible(const zip::CentralEntry& e, uint64_t archive) {
  if (e.comp_size > archive) return false;
  if (e.method == kMethodStored) return e.size == e.comp_size;
  return e.comp_size <= (UINT64_MAX - zip::kDeflateSlack) / zip::kDeflateMaxRatio &&
         e.size <= e.comp_size * zip::kDeflateMaxRatio + zip::kDeflateSlack;
}

// A planned file as a list keeps it: the fixed fields, then the path, then the name.
constexpr size_t kPlannedFixed = 8 + 8 + 8 + 4 + 2 + 4;
constexpr size_t kPlannedLocalAt = 16;
constexpr size_t kPlannedRelSize = 30;

std::string PlannedRecord(const PlannedFile& f) {
  std::string record(kPlannedFixed, '\0');
  char* p = record.data();
  const auto rel_size = static_cast<uint32_t>(f.rel.size());
  std::memcpy(p, &f.size, 8);
  std::memcpy(p + 8, &f.comp_size, 8);
  std::memcpy(p + kPlannedLocalAt, &f.local_at, 8);
  std::memcpy(p + 24, &f.crc, 4);
  std::memcpy(p + 28, &f.method, 2);
  std::memcpy(p + kPlannedRelSize, &rel_size, 4);
  record += f.rel;
  record += f.name;
  return record;
}

uint32_t RelSize(std::string_view record) {
  uint32_t rel_size = 0;
  if (record.size() >= kPlannedFixed) std::memcpy(&rel_size, record.data() + kPlannedRelSize, 4);
  return rel_size;
}

// The path of a record (cut short with the record).
std::string_view RelOf(std::string_view record) {
  if (record.size() < kPlannedFixed) return {};
  return record.substr(kPlannedFixed, RelSize(record));
}

Result<PlannedFile> PlannedOfRecord(std::string_view record) {
  if (record.size() < kPlannedFixed || record.size() - kPlannedFixed < RelSize(record)) {
    return Error("临时文件已损坏");
  }
  const std::string_view rel = RelOf(record);
  PlannedFile f;
  const char* p = record.data();
  std::memcpy(&f.size, p, 8);
  std::memcpy(&f.comp_size, p + 8, 8);
  std::memcpy(&f.local_at, p + kPlannedLocalAt, 8);
  std::memcpy(&f.crc, p + 24, 4);
  std::memcpy(&f.method, p + 28, 2);
  f.rel = rel;
  f.name = record.substr(kPlannedFixed + rel.size());
  return f;
}

bool ByPath(std::string_view a, std::string_view b) { return RelOf(a) < RelOf(b); }

// In the order of the archive: the extractors read it front to back.
bool ByPlace(std::string_view a, std::string_view b) {
  uint64_t x, y;
  std::memcpy(&x, a.data() + kPlannedLocalAt, 8);
  std::memcpy(&y, b.data() + kPlannedLocalAt, 8);
  return x < y;
}

// Moves `by_path` (sorted by path, ties in archive order) to `kept`, keeping the last of the
// files that name one path.
Status KeepLastOfEachPath(zip::SpoolSort& by_path, zip::SpoolSort& kept, uint64_t* total) {
  std::string previous, record;
  bool have_previous = false;
  uint64_t replaced = 0;
  std::string first;
  for (;;) {
    auto got = by_path.Next(&record);
    if (!got) return got.error();
    if (!*got) break;
    if (have_previous && RelOf(previous) == RelOf(record)) {
      auto dropped = PlannedOfRecord(previous);
      if (!dropped) return dropped.error();
      *total -= dropped->size;
      if (replaced++ == 0) first = dropped->rel;
    } else if (have_previous) {
      if (Status st = kept.Add(previous); !st) return st;
    }
    previous.swap(record);
    have_previous = true;
  }
  if (have_previous) {
    if (Status st = kept.Add(previous); !st) return st;
  }
  if (replaced > 0) {
    util::Logf("备份里有 {} 个条目与后面的条目是同一个路径（如 {}），按最后一个还原", replaced,
               first);
  }
  return Ok();
}

}  // namespace

Result<bool> PlannedFiles::Next(PlannedFile* out) {
  auto got = files_->Next(&record_);
  if (!got || !*got) return got;
  auto f = PlannedOfRecord(record_);
  if (!f) return f.error();
  *out = std::move(*f);
  return true;
}

Result<UnzipPlan> planUnzip(const zip::CentralDirectory& zip, const std::string& root,
                            const std::vector<std::string>& worlds,
                            const std::filesystem::path& spool) {
  UnzipPlan plan;
  auto by_path = std::make_unique<zip::SpoolSort>(spool, ByPath);
  Status walked = zip.ForEach([&](const zip::CentralEntry& e) -> Status {
    const std::string_view raw(e.name);
    std::string name(raw);
    if (zip::dosHost(e.host)) std::replace(name.begin(), name.end(), '\\', '/');
    if (Absolute(name)) return Errorf("备份内含绝对路径: {}", raw);
    // By its mode bits alone: a link is refused whatever its name ends in.
    if (zip::entryKindOf(e.host, e.attributes, {}) == zip::EntryKind::kLink) {
      return Errorf("备份内含符号链接: {}", raw);
    }
    auto rel = PathBelow(root, name, raw);
    if (!rel) return rel.error();
    if (name.ends_with('/')) return Ok();  // folders come with files
    if (!UnderWorld(*rel, worlds)) {
      ++plan.skipped;
      return Ok();
    }
    if (e.flags & kFlagEncrypted) return Errorf("备份条目 {} 已加密，无法还原", raw);
    if (e.method != kMethodStored && e.method != kMethodDeflated) {
      return Errorf("备份条目 {} 的压缩方式（{}）不受支持", raw, e.method);
    }
    if (!Plausible(e, zip.file_size())) {
      return Errorf("备份条目 {} 的大小记录不可信，备份可能已损坏", raw);
    }
    // No overflow: each size is bounded by the archive's.
    plan.total += e.size;
    return by_path->Add(PlannedRecord({.rel = std::move(*rel),
                                       .name = std::string(raw),
                                       .size = e.size,
                                       .comp_size = e.comp_size,
                                       .local_at = e.local_at,
                                       .crc = e.crc,
                                       .method = e.method}));
  });
  if (!walked) return walked.error();
  if (Status st = by_path->Sort(); !st) return st.error();
  auto kept = std::make_unique<zip::SpoolSort>(spool, ByPlace);
  if (Status st = KeepLastOfEachPath(*by_path, *kept, &plan.total); !st) return st.error();
  by_path.reset();
  if (Status st = kept->Sort(); !st) return st.error();
  plan.files = std::make_unique<PlannedFiles>(std::move(kept));
  return plan;
}

}  // namespace th::inst
