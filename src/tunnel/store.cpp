// The records side of the manager: tunnels.json, List, Add, UpdateOpt, Delete.
#include <re2/re2.h>

#include <filesystem>
#include <system_error>

#include "platform/process.h"
#include "procutil/console.h"
#include "secret/seal.h"
#include "tunnel/manager.h"
#include "tunnel/run_state.h"
#include "tunnel/validate.h"
#include "util/clock.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/text.h"

namespace th::tunnel {

namespace fs = std::filesystem;

namespace {

// Stored under the data root and written by saveLocked.
constexpr char kFile[] = "tunnels.json";
// Far beyond any real list; a larger file is treated as damaged rather than read.
constexpr uintmax_t kMaxFileBytes = 4 << 20;
// Custom configuration files larger than this are skipped by scrubCustomConfigs.
constexpr uintmax_t kMaxConfigBytes = 1 << 20;

// Ids build file names (the custom configuration), so only this form is accepted.
// Returns the sequence number, or 0 for anything else.
int IdNumber(const std::string& id) {
  // The pattern is "tun" followed by one to nine digits with no leading zero. For example "tun12"
  // gives 12, while "tun0" and "tun012" give 0. The largest value, 999999999, fits in an int.
  static const re2::RE2 re(R"(^tun([1-9][0-9]{0,8})$)");
  int n = 0;
  if (!re2::RE2::FullMatch(id, re, &n)) return 0;
  return n;
}

Result<Json> ReadStoreFile(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  // A size error is reported through its errno text.
  if (ec) return Error(util::ErrnoText(ec.value()));
  if (size > kMaxFileBytes) return Errorf("文件大小 {} 字节，超出上限", size);
  auto text = util::ReadFile(path);
  if (!text) return text.error();
  auto doc = util::ParseJSON(util::StripBOM(*text));
  if (!doc) return doc.error();
  if (!doc->is_object()) return Error("不是 JSON 对象");
  // Only the types of seq and tunnels are checked here, and null or absent is accepted; each
  // tunnel entry is checked later by load.
  auto seq = doc->find("seq");
  if (seq != doc->end() && !seq->is_null() && !seq->is_number_integer()) {
    return Error("seq 不是整数");
  }
  auto list = doc->find("tunnels");
  if (list != doc->end() && !list->is_null() && !list->is_array()) {
    return Error("tunnels 不是数组");
  }
  return doc;
}

}  // namespace

const Error& ErrNoTunnel() {
  static const Error e = Error::Fixed("隧道不存在", 404);
  return e;
}

std::string frpcDir(const std::string& data_root, const std::string& provider) {
  return (fs::path(data_root) / "runtimes" / "frpc" / provider).string();
}

std::string frpcCacheDir(const std::string& data_root) {
  return (fs::path(data_root) / "cache" / "frpc").string();
}

Manager::Manager(Options options) : opt_(std::move(options)) {}
Manager::~Manager() = default;

std::shared_ptr<Manager> NewManager(Options options) {
  // The manager is loaded and scrubbed before anyone else can reach it.
  std::shared_ptr<Manager> m(new Manager(std::move(options)));
  m->load();
  m->scrubCustomConfigs();
  return m;
}

void Manager::load() {
  const fs::path path = fs::path(opt_.data_root) / kFile;
  // Temporary files of a save that a crash cut short.
  util::SweepAtomicTemps(opt_.data_root, {kFile});
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  auto doc = ReadStoreFile(path);
  if (!doc) {
    // A damaged file is kept aside and the list starts empty; the file itself is overwritten only
    // at the next save.
    auto kept = util::KeepBadFile(path, util::WallClock().Now());
    util::Logf("tunnels.json 读不出来（{}），已另存为 {}，隧道列表从空开始", doc.error().message(),
               kept ? *kept : "（另存失败）");
    return;
  }
  std::lock_guard lock(mu_);
  if (auto it = doc->find("seq"); it != doc->end() && it->is_number_integer()) {
    int64_t v = it->get<int64_t>();
    // A negative value becomes 0, and larger values are clamped to 999999999, the highest number
    // IdNumber accepts.
    seq_ = v < 0 ? 0 : static_cast<int>(std::min<int64_t>(v, 999999999));
  }
  bool must_save = false;
  if (auto list = doc->find("tunnels"); list != doc->end() && list->is_array()) {
    for (const Json& entry : *list) {
      auto t = TunnelFromJson(entry);
      if (!t) {
        util::Logf("tunnels.json 里有一条隧道记录读不出来（{}），已忽略", t.error().message());
        continue;
      }
      int n = IdNumber(t->ID);
      // Malformed ids and repeated ids are skipped; the first entry with a given id is the one
      // kept.
      if (n == 0 || indexLocked(t->ID) >= 0) {
        util::Logf("tunnels.json 里隧道「{}」的编号「{}」不合规或重复，已忽略",
                   util::ToValidUTF8(t->Name), util::ToValidUTF8(t->ID));
        continue;
      }
      // A sequence behind a stored id would hand that id out again.
      if (n > seq_) {
        seq_ = n;
        must_save = true;
      }
      // Server fields are cleared in memory for openfrp and natfrp, just as validate does; this
      // alone does not trigger a save.
      if ((t->Provider == kOpenFrp || t->Provider == kNatFrp) &&
          (!t->ServerAddr.empty() || t->ServerPort != 0 || t->RemotePort != 0 ||
           t->LocalPort != 0)) {
        t->ServerAddr.clear();
        t->ServerPort = t->RemotePort = t->LocalPort = 0;
      }
      // A plaintext credential forces a save, which seals it. A sealed credential that cannot be
      // read marks the tunnel as broken.
      if (!t->Credential.empty() && !secret::IsSealed(t->Credential)) {
        must_save = true;  // saveLocked seals it
      } else if (!t->Credential.empty() && !secret::Readable(t->Credential)) {
        broken_.insert(t->ID);
      }
      tunnels_.push_back(std::move(*t));
    }
  }
  if (must_save) {
    // A failed save is only logged, and the loaded list stays in memory.
    if (th::Status s = saveLocked(tunnels_, seq_); !s) {
      util::Logf("保存 tunnels.json 失败: {}", s.error().message());
    }
  }
}

void Manager::scrubCustomConfigs() {
  std::error_code ec;
  // When the custom folder is missing, there is nothing to scrub.
  fs::directory_iterator it(frpcDir(opt_.data_root, kCustom), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (entry.is_directory(ec) || !name.starts_with("tun") || !name.ends_with(".toml")) continue;
    // A file is skipped when its size cannot be read or exceeds the cap.
    if (entry.file_size(ec) > kMaxConfigBytes || ec) continue;
    auto text = util::ReadFile(entry.path());
    if (!text) continue;
    // An old configuration that held the token itself instead of reading it from the
    // environment.
    if (text->find("auth.token") == std::string::npos ||
        text->find(".Envs.") != std::string::npos) {
      continue;
    }
    // remove returning false without an error means the file had already gone.
    if (!fs::remove(entry.path(), ec) || ec) {
      util::Logf("删除带明文 token 的旧 frpc 配置失败（{}）: {}", entry.path().string(),
                 ec ? ec.message() : "文件已不在");
    }
  }
}

// Credentials are sealed in place in the given vector, so the caller's copy is what gets stored;
// one that fails to seal stays in plaintext and is tried again.
th::Status Manager::saveLocked(std::vector<Tunnel>& tunnels, int seq) {
  // A credential that could not be sealed before is tried again at every save.
  for (Tunnel& t : tunnels) {
    if (t.Credential.empty() || secret::IsSealed(t.Credential)) continue;
    auto sealed = secret::Seal(t.Credential);
    if (sealed) {
      t.Credential = *sealed;
    } else {
      util::Logf("隧道「{}」的凭据加密失败，暂时保留明文: {}", t.Name, sealed.error().message());
    }
  }
  OrderedJson doc = OrderedJson::object();
  doc["seq"] = seq;
  doc["tunnels"] = OrderedJson::array();
  for (const Tunnel& t : tunnels) doc["tunnels"].push_back(ToJson(t));
  const fs::path path = fs::path(opt_.data_root) / kFile;
  util::FileLock file_lock(path);
  // The write happens under the file lock, atomically, with mode 0600.
  if (th::Status s = util::WriteFileAtomic(path, util::DumpIndented(doc), 0600); !s) {
    return Error::Wrap("保存隧道列表失败: " + s.error().message(), s.error());
  }
  return {};
}

// This is a linear search that returns -1 when the id is not found.
int Manager::indexLocked(const std::string& id) const {
  for (size_t i = 0; i < tunnels_.size(); ++i) {
    if (tunnels_[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

std::vector<Status> Manager::List() const {
  std::lock_guard lock(mu_);
  std::vector<Status> out;
  out.reserve(tunnels_.size());
  for (const Tunnel& t : tunnels_) {
    Status s{.T = t};
    auto run = running_.find(t.ID);
    s.Running = run != running_.end();
    // Online is reported only while the tunnel is running.
    s.Online = s.Running && run->second->online;
    if (auto e = lastErr_.find(t.ID); e != lastErr_.end()) s.LastError = e->second;
    s.CredBroken = broken_.contains(t.ID);
    s.HasCredential = !t.Credential.empty();
    s.T.Credential.clear();
    // An empty purpose is shown as "game", the same default that validate fills in.
    if (s.T.Purpose.empty()) s.T.Purpose = "game";
    out.push_back(std::move(s));
  }
  return out;
}

Result<Tunnel> Manager::Add(Tunnel t) {
  // validate normalizes t in place before it is sealed and stored.
  if (th::Status s = validate(t, opt_.own_port); !s) return s.error();
  auto sealed = secret::Seal(t.Credential);
  if (!sealed) return Error::Wrap("凭据：" + sealed.error().message(), sealed.error());
  t.Credential = *sealed;
  std::lock_guard lock(mu_);
  // The save works on a copy, so tunnels_ and seq_ change only after it succeeds; a failed Add
  // consumes no id.
  t.ID = "tun" + std::to_string(seq_ + 1);
  std::vector<Tunnel> next = tunnels_;
  next.push_back(t);
  if (th::Status s = saveLocked(next, seq_ + 1); !s) return s.error();
  tunnels_ = std::move(next);
  ++seq_;
  // The returned copy carries no credential.
  t.Credential.clear();
  return t;
}

th::Status Manager::UpdateOpt(const std::string& id, bool clearCredential, Tunnel t) {
  if (clearCredential) {
    if (t.Provider != kCustom) {
      return Error("只有自定义 frps 的隧道能清除凭据，OpenFrp 和樱花穿透启动时必须带凭据");
    }
    // A credential made only of whitespace counts as empty.
    if (!util::TrimSpace(t.Credential).empty()) {
      return Error("要清除凭据，就不要同时填新的凭据");
    }
  }
  if (th::Status s = validate(t, opt_.own_port); !s) return s;
  auto sealed = secret::Seal(t.Credential);
  if (!sealed) return Error::Wrap("凭据：" + sealed.error().message(), sealed.error());

  std::lock_guard lock(mu_);
  if (running_.contains(id) || starting_.contains(id)) return Error("请先停止隧道再修改");
  int i = indexLocked(id);
  if (i < 0) return ErrNoTunnel();
  const Tunnel& old = tunnels_[i];
  t.ID = id;
  bool unbreak = false;
  if (clearCredential) {
    t.Credential.clear();
    unbreak = true;
  } else if (!sealed->empty()) {
    t.Credential = *sealed;
    unbreak = true;
  } else {
    // The old address is normalized before comparing, because validate has already normalized the
    // new one.
    bool moved = t.Provider != old.Provider ||
                 (t.Provider == kCustom && (t.ServerAddr != normServerAddr(old.ServerAddr) ||
                                            t.ServerPort != old.ServerPort));
    // A kept token would go to a server it was not meant for.
    if (!old.Credential.empty() && moved) {
      return Error("换了服务商或 frps 地址、端口，要重新填一次凭据");
    }
    // The old sealed credential is kept, and so is its broken mark.
    t.Credential = old.Credential;
  }
  std::vector<Tunnel> next = tunnels_;
  next[i] = std::move(t);
  if (th::Status s = saveLocked(next, seq_); !s) return s;
  tunnels_ = std::move(next);
  // The broken mark is cleared only when a new credential is set or the credential is cleared.
  if (unbreak) broken_.erase(id);
  return {};
}

th::Status Manager::Delete(const std::string& id) {
  std::lock_guard lock(mu_);
  if (running_.contains(id) || starting_.contains(id)) return Error("请先停止隧道再删除");
  int i = indexLocked(id);
  if (i < 0) return ErrNoTunnel();
  std::vector<Tunnel> next = tunnels_;
  next.erase(next.begin() + i);
  if (th::Status s = saveLocked(next, seq_); !s) return s;
  tunnels_ = std::move(next);
  broken_.erase(id);
  return {};
}

// Plaintexts are collected from copies taken under the lock; unsealing happens outside it, and
// credentials that are unreadable or empty are skipped.
std::vector<std::string> Manager::Secrets() const {
  std::vector<std::string> sealed;
  {
    std::lock_guard lock(mu_);
    for (const Tunnel& t : tunnels_) {
      if (!t.Credential.empty()) sealed.push_back(t.Credential);
    }
  }
  std::vector<std::string> out;
  for (const std::string& s : sealed) {
    auto plain = secret::Unseal(s);
    if (plain && !plain->empty()) out.push_back(std::move(*plain));
  }
  return out;
}

}  // namespace th::tunnel
