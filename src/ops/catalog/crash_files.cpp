/*
 * Lists and locates a server's crash files. crashFiles runs collect on "crash-reports" and on the
 * server folder itself; collect keeps an entry only if its name matches the folder's pattern, it
 * is not a directory, it lies inside the server folder, and its size and modification time can be
 * read. The combined list is then sorted newest first. crashPath goes the other way, turning a
 * name a caller gives into a full path and kind by matching the same two patterns.
 */
#include "ops/catalog/crash_files.h"

#include <re2/re2.h>

#include <algorithm>

#include "ops/catalog/config_paths.h"
#include "ops/catalog/schemas.h"
#include "ops/error.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

// Appends the files of `folder` whose names match `re` as records of `kind`.
void collect(const std::string& dir, const fs::path& folder, const re2::RE2& re,
             std::string_view kind, util::SysTime last_start, std::vector<crashReport>* out) {
  std::error_code ec;
  // Any listing error, including a missing folder, ends the loop but keeps the entries collected
  // so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string name = p.filename().string();
    std::error_code e;
    if (!RE2::FullMatch(name, re) || fs::is_directory(p, e)) continue;
    // Resolves links, so a matching name that points outside the server folder is skipped.
    if (realInside(dir, p.string()) != Where::kInside) continue;
    const auto size = fs::file_size(p, e);
    if (e) continue;
    const auto mtime = fs::last_write_time(p, e);
    if (e) continue;
    const auto sys = std::chrono::file_clock::to_sys(mtime);
    out->push_back(crashReport{.name = name,
                               .kind = std::string(kind),
                               .size = static_cast<int64_t>(size),
                               .modified = fileTime(mtime),
                               .thisStart = last_start != util::SysTime{} && sys >= last_start,
                               .mtime = mtime});
  }
}

}  // namespace

std::string fileTime(std::filesystem::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  return util::FormatLocal(std::chrono::time_point_cast<util::SysTime::duration>(sys),
                           "%Y-%m-%d %H:%M:%S");
}

OrderedJson crashReportJSON(const crashReport& r) {
  OrderedJson j = OrderedJson::object();
  j["name"] = r.name;
  j["kind"] = r.kind;
  j["size"] = r.size;
  j["modified"] = r.modified;
  j["thisStart"] = r.thisStart;
  return j;
}

std::vector<crashReport> crashFiles(const std::string& dir, util::SysTime last_start) {
  std::vector<crashReport> out;
  collect(dir, fs::path(dir) / "crash-reports", crashFileRe(), "crash", last_start, &out);
  collect(dir, fs::path(dir), hsErrFileRe(), "jvm", last_start, &out);
  std::sort(out.begin(), out.end(),
            [](const crashReport& a, const crashReport& b) { return a.mtime > b.mtime; });
  return out;
}

Result<crashLoc> crashPath(const std::string& dir, std::string_view name) {
  std::string_view n = util::TrimSpace(name);
  // Only the part after the last "/" or "\" survives, so "  ../crash-reports/crash-x-server.txt "
  // becomes "crash-x-server.txt" and cannot name a file in another folder.
  if (size_t cut = n.find_last_of("/\\"); cut != std::string_view::npos) n.remove_prefix(cut + 1);
  const std::string file(n);
  // The crash pattern is tried first; a name matching neither pattern is refused.
  if (RE2::FullMatch(file, crashFileRe())) {
    return crashLoc{.path = (fs::path(dir) / "crash-reports" / file).string(), .kind = "crash"};
  }
  if (RE2::FullMatch(file, hsErrFileRe())) {
    return crashLoc{.path = (fs::path(dir) / file).string(), .kind = "jvm"};
  }
  return ops::Errorf(400, "只能读 crash-reports 里的 crash-*.txt 和 hs_err_pid*.log");
}

}  // namespace th::ops::catalog
