// The service record and its carts: start-up, saving, and the cart operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "app/endpoints.h"
#include "modcart/modcart.h"
#include "util/crypto.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace th::modcart {

namespace fs = std::filesystem;

namespace {

// The skip reason for an id Modrinth does not know; Add compares against it to choose 404 over
// 400.
constexpr std::string_view kNotFound = "Modrinth 上找不到这个项目";

// The cart file's text, or why it could not be read. `missing` tells a file that is not
// there from one that is there but unreadable.
Result<std::string> readCartFile(const std::string& path, bool* missing) {
  *missing = false;
  // O_CLOEXEC keeps the descriptor from being inherited by child processes started meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *missing = errno == ENOENT;
    return pathError("open", path, errno);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return pathError("read", path, err);
    }
    if (n == 0) break;
    // Past the limit the file counts as damaged; its first bytes suffice to fail.
    if (out.size() + static_cast<size_t>(n) > kMaxCartFile) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The entries of all lists in order of first appearance, one per `key`, each as it first
// appeared.
template <typename T>
std::vector<T> unionBy(const std::vector<std::vector<T>>& lists, std::string T::*key) {
  std::vector<T> out;
  std::set<std::string> seen;
  for (const auto& list : lists) {
    for (const T& e : list) {
      // set::insert reports whether the key is new, so a later entry with the same key is dropped
      // and the first one keeps all its fields.
      if (seen.insert(e.*key).second) out.push_back(e);
    }
  }
  return out;
}

std::string shortHash(const std::vector<std::string>& keys) {
  // Sorting makes the hash depend only on the set of keys: ["b","a"] and ["a","b"] give the same
  // 16 hex digits, the first 64 bits of SHA-256.
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  return util::Sha256Hex(util::Join(sorted, "\n")).substr(0, 16);
}

}  // namespace

std::shared_ptr<Service> New(std::string dir, std::string api, Options options) {
  while (!api.empty() && api.back() == '/') api.pop_back();
  if (api.empty()) api = app::Endpoints{}.modrinth_api;
  if (options.cdn.empty()) options.cdn = app::Endpoints{}.modrinth_cdn;
  std::shared_ptr<Service> s(new Service(std::move(dir), std::move(api), std::move(options)));
  // load runs before the pointer is returned, so no caller sees the service before its carts are
  // read.
  s->load();
  return s;
}

Service::Service(std::string dir, std::string api, Options options)
    : dir_(std::move(dir)),
      api_(std::move(api)),
      official_(api_ == app::Endpoints{}.modrinth_api),
      options_(std::move(options)) {}

util::SysTime Service::now() const {
  // A clock given in the options replaces the wall clock, which fixes every AddedAt and the name
  // of a kept bad file.
  return (options_.clock ? *options_.clock : util::WallClock()).Now();
}

std::string Service::path() const { return (fs::path(dir_) / "cart.json").string(); }
std::string Service::stagedRoot() const { return (fs::path(dir_) / "local").string(); }
std::string Service::stagedDir(const std::string& owner) const {
  // Each owner's uploads sit in their own directory named by bucket(owner), under dir/local.
  return (fs::path(stagedRoot()) / bucket(owner)).string();
}
std::string Service::stagedPath(const std::string& owner, const std::string& sha1) const {
  return (fs::path(stagedDir(owner)) / (sha1 + ".jar")).string();
}

bool Service::badFileKept() const {
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    // Any name starting with "cart.json.bad" counts, whatever suffix it carries; a directory that
    // cannot be listed counts as having none.
    if (it->path().filename().string().starts_with("cart.json.bad")) return true;
  }
  return false;
}

void Service::load() {
  std::lock_guard lock(mu_);
  util::SweepAtomicTemps(dir_, {"cart.json"});
  // A bad file set aside earlier may still list uploads the user wants back: their
  // staged jars stay as long as it is there.
  const bool badKept = badFileKept();
  bool missing = false;
  auto text = readCartFile(path(), &missing);
  if (!text) {
    // A file that is there but cannot be read may still hold the only record of the
    // uploads: the staged jars stay until it can be read again.
    if (!missing) util::Logf("待装清单读不了，先按空清单用：{}", text.error().message());
    // Only a file that is absent leads to the sweep, and only when no bad file is kept.
    if (missing && !badKept) sweepStaged();
    return;
  }
  auto file = decodeCartFile(*text);
  if (!file) {
    // A file cut short by a crash must not cost the user the uploads it listed: the
    // file is kept as the bad file and nothing is swept.
    // Each damaged file gets a name of its own: the first one may be the only record.
    auto kept = util::KeepBadFile(path(), now());
    if (!kept) {
      util::Logf("待装清单坏了，也没能挪开：{}", noPath(kept.error()));
    } else {
      util::Logf("待装清单坏了（{}），已挪成 {}，先按空清单用", file.error(),
                 fs::path(*kept).filename().string());
    }
    return;
  }
  carts_ = std::move(file->carts);
  // locals_ takes the result of checkedLocals, not the decoded list as read.
  locals_ = checkedLocals(file->locals);
  // The sweep runs only after carts_ and locals_ hold the loaded lists.
  if (!badKept) sweepStaged();
}

Status Service::write(const CartMap& carts, const LocalMap& locals) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  // A directory that cannot be created skips the write and is reported as the same 500 error.
  Status saved = ec ? Status(pathError("mkdir", dir_, ec.value())) : Ok();
  if (saved) {
    // The file lock covers only the atomic write, not the directory creation.
    util::FileLock lock(path());
    saved = util::WriteFileAtomic(path(), encodeCartFile(carts, locals), 0644);
  }
  if (!saved) return errorf(500, "保存待装清单失败：{}", noPath(saved.error()));
  return Ok();
}

// Builds the next map on a copy and swaps it in only after the write succeeds, so a failed save
// leaves memory matching the file on disk. Every shown caller holds mu_.
Status Service::putLocked(const std::string& owner, std::vector<Item> items) {
  CartMap next = carts_;
  if (items.empty()) {
    // An empty list removes the owner's entry rather than storing [].
    next.erase(owner);
  } else {
    next[owner] = std::move(items);
  }
  if (Status s = write(next, locals_); !s) return s;
  carts_ = std::move(next);
  return Ok();
}

Status Service::putLocalsLocked(const std::string& owner, std::vector<LocalFile> files) {
  LocalMap next = locals_;
  if (files.empty()) {
    next.erase(owner);
  } else {
    for (LocalFile& f : files) f.inst.clear();  // never stored
    next[owner] = std::move(files);
  }
  if (Status s = write(carts_, next); !s) return s;
  locals_ = std::move(next);
  return Ok();
}

std::vector<Item> Service::List(const std::string& owner) const {
  std::lock_guard lock(mu_);
  auto it = carts_.find(owner);
  // A copy is returned, so the caller's list does not change after the lock is released.
  return it == carts_.end() ? std::vector<Item>{} : it->second;
}

std::string kindName(const std::string& projectType) {
  if (projectType == "shader") return "光影";
  if (projectType == "modpack") return "整合包";
  if (projectType == "datapack") return "数据包";
  if (projectType == "resourcepack") return "资源包";
  // Any other project type is shown as it stands, in corner brackets.
  return "「" + projectType + "」类型的项目";
}

Result<AddResult> Service::Add(const Ctx& ctx, const std::string& owner,
                               const std::vector<std::string>& ids) {
  std::vector<std::string> wanted;
  // Ids are trimmed, blanks dropped and repeats kept once in first-seen order; the limit applies
  // afterwards, so 60 copies of one id count as 1.
  for (const std::string& raw : ids) {
    std::string id(util::TrimSpace(raw));
    if (!id.empty() && std::find(wanted.begin(), wanted.end(), id) == wanted.end()) {
      wanted.push_back(std::move(id));
    }
  }
  if (wanted.empty()) return errorf(400, "没有给要加入的项目");
  if (wanted.size() > kMaxAddIDs) return errorf(400, "一次最多加 {} 项", kMaxAddIDs);

  // The lookup runs before the lock: the network never holds up the other owners.
  auto found = projects(ctx, wanted);
  // A failed lookup fails the whole Add before anything changes.
  if (!found) return found.error();

  AddResult out;
  std::vector<Item> produced;
  for (const std::string& id : wanted) {
    const mrProject* p = found->find(id);
    if (p == nullptr) {
      out.skipped.push_back({.ProjectID = id, .Reason = std::string(kNotFound)});
    } else if (p->ProjectType == "mod" && p->ServerSide == "unsupported") {
      out.skipped.push_back({.ProjectID = p->ID,
                             .Title = p->Title,
                             .Reason = "只在客户端用的模组，装到服务器上没有用"});
    } else if (p->ProjectType == "mod" || p->ProjectType == "plugin") {
      // Two texts that lead to the same project, such as its id and its slug, produce one item.
      bool again = std::any_of(produced.begin(), produced.end(),
                               [&](const Item& it) { return it.ProjectID == p->ID; });
      if (!again) {
        produced.push_back({.ProjectID = p->ID,
                            .Slug = p->Slug,
                            .Title = p->Title,
                            .Icon = p->IconURL,
                            .Kind = p->ProjectType,
                            .License = p->License.ID,
                            .AddedAt = now()});
      }
    } else {
      out.skipped.push_back({.ProjectID = p->ID,
                             .Title = p->Title,
                             .Reason = "这是" + kindName(p->ProjectType) + "，不是模组或插件"});
    }
  }
  // With nothing to add the error names each skipped project and carries the list as detail; it is
  // 404 only when every skip is an unknown id, otherwise 400.
  if (produced.empty()) {
    std::vector<std::string> parts;
    bool allUnknown = true;
    for (const Skipped& s : out.skipped) {
      parts.push_back(orID(s.Title, s.ProjectID) + "：" + s.Reason);
      allUnknown = allUnknown && s.Reason == kNotFound;
    }
    Error err = errorf(allUnknown ? 404 : 400, "没有加入任何项目（{}）", util::Join(parts, "；"));
    auto detail = std::make_shared<SkippedDetail>();
    detail->skipped = out.skipped;
    err.WithDetail(std::move(detail));
    return err;
  }

  std::lock_guard lock(mu_);
  auto cart = carts_.find(owner);
  std::vector<Item> next = cart == carts_.end() ? std::vector<Item>{} : cart->second;
  const size_t before = next.size();
  for (Item& item : produced) {
    // A project already in the cart stays as it was, keeping its first AddedAt.
    bool present = std::any_of(next.begin(), next.end(),
                               [&](const Item& it) { return it.ProjectID == item.ProjectID; });
    if (!present) next.push_back(std::move(item));
  }
  auto locals = locals_.find(owner);
  const size_t files = locals == locals_.end() ? 0 : locals->second.size();
  // Uploads count against the same limit, and the message gives the count before this Add: 45
  // items and 3 uploads plus 5 new projects make 53 > 50, so nothing is added.
  if (next.size() + files > kMaxEntries) {
    return errorf(400, "待装清单最多放 {} 项，现在已经有 {} 项", kMaxEntries, before + files);
  }
  // When every project was already there nothing is written, but the cart is still returned.
  if (next.size() > before) {
    if (Status s = putLocked(owner, next); !s) return s.error();
  }
  out.cart = std::move(next);
  return out;
}

Result<std::vector<Item>> Service::RemoveMany(const std::string& owner,
                                              const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  auto cart = carts_.find(owner);
  // An owner with no cart gets an empty list and no write.
  if (cart == carts_.end()) return std::vector<Item>{};
  std::vector<Item> next;
  for (const Item& item : cart->second) {
    // An id drops an item when it equals either the project id or the slug.
    bool drop = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return item.ProjectID == id || item.Slug == id;
    });
    if (!drop) next.push_back(item);
  }
  // An unchanged cart is not written again.
  if (next.size() == cart->second.size()) return next;
  if (Status s = putLocked(owner, next); !s) return s.error();
  return next;
}

Result<std::vector<Item>> Service::Remove(const std::string& owner, const std::string& id) {
  return RemoveMany(owner, {id});
}

Status Service::Clear(const std::string& owner) {
  std::lock_guard lock(mu_);
  // Only an existing cart is cleared; the owner's uploads in locals_ stay.
  if (!carts_.contains(owner)) return Ok();
  return putLocked(owner, {});
}

Result<std::function<void()>> Service::BeginInstall(const std::string& inst) {
  std::lock_guard lock(installMu_);
  // At most one install per inst at a time; another gets 409 until the first one's release runs.
  if (installing_.contains(inst)) {
    return errorf(409, "正在给「{}」装模组，等这一批装完再装", inst);
  }
  installing_.insert(inst);
  // The release function holds a shared pointer to the service, which keeps it alive as long as
  // the function exists.
  auto self = shared_from_this();
  // The once_flag is shared by every copy of the function, so calling release twice, or from a
  // copy, erases inst once and cannot free a later install of the same inst.
  auto released = std::make_shared<std::once_flag>();
  return std::function<void()>([self, inst, released] {
    std::call_once(*released, [&] {
      std::lock_guard lock(self->installMu_);
      self->installing_.erase(inst);
    });
  });
}

std::string Fingerprint(const std::vector<Item>& items) {
  std::vector<std::string> ids;
  // The fingerprint depends only on the set of project ids, not on their order, titles or times.
  for (const Item& it : items) ids.push_back(it.ProjectID);
  return shortHash(ids);
}

std::string LocalFingerprint(const std::vector<LocalFile>& files) {
  std::vector<std::string> sums;
  for (const LocalFile& f : files) sums.push_back(f.SHA1);
  return shortHash(sums);
}

std::vector<Item> Merge(const std::vector<std::vector<Item>>& lists) {
  // An id found in several lists keeps the entry from the first list that has it.
  return unionBy(lists, &Item::ProjectID);
}

std::vector<LocalFile> MergeLocal(const std::vector<std::vector<LocalFile>>& lists) {
  return unionBy(lists, &LocalFile::SHA1);
}

}  // namespace th::modcart
