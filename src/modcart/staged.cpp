// Uploaded jars: adding, listing and removing them, and keeping the staging area in step
// with the cart file.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "modcart/file_moves.h"
#include "modcart/modcart.h"
#include "modinfo/jar.h"

namespace th::modcart {

namespace fs = std::filesystem;

namespace {

// True only when the path itself is a regular file. symlink_status does not follow links, so a
// link to a jar counts as not regular, and a path that cannot be read yields false.
bool isRegularFile(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

}  // namespace

// Every caller here holds mu_. Returns a copy of the owner's list with each entry's inst set to
// the owner, so stored entries need not carry it; an unknown owner gets an empty list.
std::vector<LocalFile> Service::localsLocked(const std::string& owner) const {
  auto it = locals_.find(owner);
  if (it == locals_.end()) return {};
  std::vector<LocalFile> out = it->second;
  for (LocalFile& f : out) f.inst = owner;
  return out;
}

std::vector<LocalFile> Service::Locals(const std::string& owner) const {
  std::lock_guard lock(mu_);
  return localsLocked(owner);
}

// The file checks run in order (name, a regular file by lstat so a symlink is refused, not empty,
// within kMaxUpload, opens as a jar). Hashing and descriptor reading also happen before mu_ is
// taken, so the slow work runs unlocked. Under the lock it handles duplicates, name clashes and
// the entry limit, then moves the file into staging and stores the list.
Result<AddedLocal> Service::AddLocal(const std::string& owner, const std::string& tmpPath,
                                     const std::string& name) {
  if (Status s = CheckLocalName(name); !s) return s.error();
  struct stat st;
  if (::lstat(tmpPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return errorf(400, "没有收到「{}」这个文件，再添加一次", name);
  }
  if (st.st_size == 0) return errorf(400, "「{}」是空文件（可能没下载完整），换一份再添加", name);
  // The limit is shown in whole MB by shifting out 20 bits, e.g. 52428800 bytes gives 50.
  if (st.st_size > kMaxUpload) {
    return errorf(413,
                  "「{}」超过了 {} MB 的上限，放不进清单。可以等服务器建好以后，"
                  "自己把它拷进服务器的文件夹",
                  name, kMaxUpload >> 20);
  }
  if (!modinfo::Jar::Open(tmpPath)) {
    return errorf(400,
                  "「{}」打不开：它不是一个完整的 jar 文件（可能没下载完整，或者其实是别的格式）。"
                  "重新下载一份再添加",
                  name);
  }
  auto sha1 = fileSHA1(tmpPath);
  if (!sha1) return errorf(500, "读「{}」失败：{}", name, noPath(sha1.error()));

  const modinfo::Mod mod = modinfo::Read(tmpPath);
  LocalFile entry{.SHA1 = *sha1,
                  .FileName = name,
                  .Size = static_cast<int64_t>(st.st_size),
                  .Title = cleanText(orID(mod.Name, mod.ID), 80),
                  .ModID = cleanText(mod.ID, 100),
                  .Version = cleanText(mod.Version, 60),
                  .Loader = mod.Loader.empty() ? "unknown" : mod.Loader,
                  .AddedAt = now(),
                  .inst = owner};
  // Title falls back from the mod's name to its ID and then to the upload's own name.
  if (entry.Title.empty()) entry.Title = name;

  std::lock_guard lock(mu_);
  std::vector<LocalFile> files = localsLocked(owner);
  // Same content counts as success with duplicate=true and the existing entry, whatever name was
  // given. This runs before the name check, so re-adding one file under another name is not an
  // error.
  for (const LocalFile& f : files) {
    if (f.SHA1 == entry.SHA1) return AddedLocal{.file = f, .duplicate = true};
  }
  for (const LocalFile& f : files) {
    // Names clash without regard to case, so "A.jar" and "a.jar" with different contents give 409.
    if (equalFold(f.FileName, name)) {
      return errorf(409,
                    "清单里已经有一个叫「{}」的文件，内容和这个不一样。想换成这一份，"
                    "先把清单里那个移除，再添加一次",
                    f.FileName);
    }
  }
  auto cart = carts_.find(owner);
  // Uploads and cart items share one limit, e.g. 5 uploads and 3 cart items make 8, so a limit of
  // 8 refuses the next add.
  const size_t count = files.size() + (cart == carts_.end() ? 0 : cart->second.size());
  if (count >= kMaxEntries) {
    return errorf(400, "待装清单最多放 {} 项，现在已经有 {} 项", kMaxEntries, count);
  }
  std::error_code ec;
  fs::create_directories(stagedDir(owner), ec);
  if (ec) {
    return errorf(500, "暂存「{}」失败：{}", name,
                  noPath(pathError("mkdir", stagedDir(owner), ec.value())));
  }
  // The staged path is derived from the SHA1, so it depends only on content. Any file already
  // there is removed first, with its error ignored, so the move can land.
  const std::string staged = stagedPath(owner, entry.SHA1);
  fs::remove(staged, ec);
  if (Status s = moveFile(tmpPath, staged); !s) {
    return errorf(500, "暂存「{}」失败：{}", name, noPath(s.error()));
  }
  files.push_back(entry);
  // If storing the list fails, the staged copy is deleted so staging holds no jar the list does
  // not name.
  if (Status s = putLocalsLocked(owner, files); !s) {
    fs::remove(staged, ec);
    return s.error();
  }
  return AddedLocal{.file = entry, .duplicate = false};
}

// Drops every entry with that SHA1. When none match, the list is returned unchanged and nothing is
// written. The staged file is deleted only after the shortened list is stored.
Result<std::vector<LocalFile>> Service::RemoveLocal(const std::string& owner,
                                                    const std::string& sha1) {
  std::lock_guard lock(mu_);
  std::vector<LocalFile> files = localsLocked(owner);
  auto kept = std::remove_if(files.begin(), files.end(),
                             [&](const LocalFile& f) { return f.SHA1 == sha1; });
  if (kept == files.end()) return files;
  files.erase(kept, files.end());
  if (Status s = putLocalsLocked(owner, files); !s) return s.error();
  // The caller's sha1 is checked before it becomes part of a file path.
  if (validSHA1(sha1)) {
    std::error_code ec;
    fs::remove(stagedPath(owner, sha1), ec);
  }
  return files;
}

Status Service::DropLocal(const LocalFile& file) {
  // The owner comes from the entry's inst, as localsLocked fills it.
  auto r = RemoveLocal(file.inst, file.SHA1);
  if (!r) return r.error();
  return Ok();
}

// New maps are built as copies and swapped in only after write succeeds, so a failed write leaves
// memory matching what was stored. The staged folder is removed even when the owner had no
// entries, and errors from removing it are ignored.
Status Service::ClearAll(const std::string& owner) {
  std::lock_guard lock(mu_);
  if (carts_.contains(owner) || locals_.contains(owner)) {
    CartMap carts = carts_;
    LocalMap locals = locals_;
    carts.erase(owner);
    locals.erase(owner);
    if (Status s = write(carts, locals); !s) return s;
    carts_ = std::move(carts);
    locals_ = std::move(locals);
  }
  std::error_code ec;
  fs::remove_all(stagedDir(owner), ec);
  return Ok();
}

modinfo::Mod Service::readStaged(const LocalFile& file) const {
  return modinfo::Read(stagedPath(file.inst, file.SHA1));
}

// Per owner, keeps an entry only if its SHA1 is valid, its name passes CheckLocalName, its SHA1
// has not been seen earlier in the list, and its staged file is a regular file. Of two entries
// sharing a SHA1 only the first stays. Owners left with nothing are dropped.
LocalMap Service::checkedLocals(const LocalMap& locals) const {
  LocalMap out;
  for (const auto& [owner, files] : locals) {
    std::vector<LocalFile> kept;
    std::set<std::string> seen;
    for (const LocalFile& f : files) {
      if (!validSHA1(f.SHA1) || !CheckLocalName(f.FileName) || seen.contains(f.SHA1)) continue;
      if (!isRegularFile(stagedPath(owner, f.SHA1))) continue;
      seen.insert(f.SHA1);
      kept.push_back(f);
    }
    if (!kept.empty()) out[owner] = std::move(kept);
  }
  return out;
}

// Deletes from stagedRoot whatever locals_ does not name: top-level entries that are not a known
// bucket or not a real directory, and files inside kept buckets that are not "<sha1>.jar" of an
// entry. Paths are collected first and removed after the scans. A listing error ends that scan
// silently.
void Service::sweepStaged() const {
  std::map<std::string, std::set<std::string>> wanted;  // bucket -> file names
  for (const auto& [owner, files] : locals_) {
    // Owners that map to the same bucket share one set of names.
    std::set<std::string>& names = wanted[bucket(owner)];
    for (const LocalFile& f : files) names.insert(f.SHA1 + ".jar");
  }
  std::error_code ec;
  std::vector<fs::path> doomed;
  for (fs::directory_iterator it(stagedRoot(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    auto owner = wanted.find(name);
    std::error_code sec;
    // A symlink to a directory is not of type directory under symlink_status, so it is removed
    // too; remove_all on a link removes only the link.
    if (owner == wanted.end() || it->symlink_status(sec).type() != fs::file_type::directory) {
      doomed.push_back(it->path());
      continue;
    }
    std::error_code iec;
    for (fs::directory_iterator in(it->path(), iec), iend; !iec && in != iend; in.increment(iec)) {
      if (!owner->second.contains(in->path().filename().string())) doomed.push_back(in->path());
    }
  }
  for (const fs::path& p : doomed) fs::remove_all(p, ec);
}

}  // namespace th::modcart
