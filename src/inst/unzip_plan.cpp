#include "inst/unzip_plan.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "inst/zip_entries.h"
#include "inst/zip_handle.h"
#include "platform/zip_lib.h"
#include "util/files.h"
#include "util/log.h"

namespace th::inst {

namespace {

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

}  // namespace

Result<UnzipPlan> planUnzip(zip_t* z, uint64_t archive_bytes, const std::string& root,
                            const std::vector<std::string>& worlds) {
  const platform::ZipLib& libzip = platform::LoadedZip();
  UnzipPlan plan;
  std::map<std::string, size_t> planned;  // path -> its place in plan.files
  int replaced = 0;                       // entries whose path a later entry names again
  std::string first_replaced;
  const zip_int64_t n = libzip.get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* got = libzip.get_name(z, idx, ZIP_FL_ENC_RAW);
    if (!got) return Errorf("读取备份条目失败: {}", ZipErrorText(z));
    const std::string_view raw(got);
    std::string name(raw);
    if (madeOnDos(z, idx)) std::replace(name.begin(), name.end(), '\\', '/');
    if (Absolute(name)) return Errorf("备份内含绝对路径: {}", raw);
    // By its mode bits alone: a link is refused whatever its name ends in.
    if (entryKind(z, idx, {}) == EntryKind::kLink) return Errorf("备份内含符号链接: {}", raw);
    auto rel = PathBelow(root, name, raw);
    if (!rel) return rel.error();
    if (name.ends_with('/')) continue;  // folders come with files
    if (!UnderWorld(*rel, worlds)) {
      ++plan.skipped;
      continue;
    }
    zip_stat_t st;
    if (libzip.stat_index(z, idx, 0, &st) != 0) {
      return Errorf("读取备份条目 {} 失败: {}", raw, ZipErrorText(z));
    }
    if (!PlausibleSize(st, archive_bytes)) {
      return Errorf("备份条目 {} 的大小记录不可信，备份可能已损坏", raw);
    }
    PlannedFile file{.idx = idx, .rel = *rel, .size = st.size};
    // No overflow: each size is bounded by the archive's.
    plan.total += st.size;
    if (auto [at, fresh] = planned.try_emplace(*rel, plan.files.size()); !fresh) {
      if (replaced++ == 0) first_replaced = *rel;
      plan.total -= plan.files[at->second].size;
      plan.files[at->second] = std::move(file);
    } else {
      plan.files.push_back(std::move(file));
    }
  }
  if (replaced > 0) {
    util::Logf("备份里有 {} 个条目与后面的条目是同一个路径（如 {}），按最后一个还原", replaced,
               first_replaced);
  }
  return plan;
}

}  // namespace th::inst
