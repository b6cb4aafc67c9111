/*
 * Reads, judges and edits the bridge mod's properties file. configFrom turns loaded Props into a
 * Config, filling defaults for missing or unreadable values. EnsureConfig and SetExclude each hold
 * the file's lock from load to write, change keys through Props::Set, and write atomically with
 * mode 0600 only when the text changed. Port choice scans up to 100 ports from the default before
 * asking the system for one.
 */
#include "bridge/config.h"

#include <fmt/format.h>

#include <climits>

#include "bridge/props.h"
#include "platform/port_owners.h"
#include "util/crypto.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/text.h"

namespace th::bridge {

namespace {

// A boolean word ("1", "true", "yes", "on" and their opposites, any case); `fallback`
// for anything else, an empty value and a missing key.
bool Word(const Props& p, std::string_view key, bool fallback) {
  auto v = p.Get(key);
  if (!v) return fallback;
  // The value is trimmed and lower-cased first, so " Yes " reads as true, while "2" or an empty
  // value gives `fallback`.
  const std::string w = util::ToLowerASCII(util::TrimSpace(*v));
  if (w == "1" || w == "true" || w == "yes" || w == "on") return true;
  if (w == "0" || w == "false" || w == "no" || w == "off") return false;
  return fallback;
}

Config configFrom(const Props& p) {
  Config c;
  c.Enabled = Word(p, "enabled", false);
  // A missing key keeps kDefaultPort, and a blank value also gives it through PortValue's
  // fallback. A value such as "abc" gives -1.
  if (auto port = p.Get("port")) c.Port = PortValue(*port, kDefaultPort);
  c.Token = std::string(util::TrimSpace(p.Get("token").value_or("")));
  c.Exclude = std::string(util::TrimSpace(p.Get("exclude").value_or("")));
  c.Selftest = Word(p, "selftest", false);
  // This is the only key that defaults to true when it is absent or unrecognised.
  c.Bypass = Word(p, "bypass_group_isolation", true);
  return c;
}

// The file holds the token: only its owner (and the server, run by the same user) reads it.
constexpr unsigned kFileMode = 0600;
constexpr int kPortRange = 100;

// The comments a new file starts with.
constexpr std::string_view kHeader[] = {
    "Tarnhold 音乐共享桥接模组（tarnhold_duravuravad）的配置，由 Tarnhold 写入。",
    "改了以后约 2 秒内生效，不用重启服务器。各项的说明见 Tarnhold 仓库的 "
    "bridge/voicechat/README.md。",
    "enabled：是否在 127.0.0.1 上打开音乐共享端口；port：端口；token：共享令牌（只给 Tarnhold "
    "用，不要外传）。",
    "exclude：不推送音乐的玩家，填名字或 "
    "UUID，逗号隔开。广播的人自己也在游戏里时填自己，免得听两遍。",
};

bool UsablePort(int port) { return port >= 1024 && port <= 65535; }

}  // namespace

int PortValue(std::string_view value, int fallback) {
  std::string_view v = util::TrimSpace(value);
  if (v.empty()) return fallback;
  auto n = util::ParseDecimal(v);
  // A number outside int's range, such as 3000000000, gives -1 instead of being truncated.
  return n && *n >= INT_MIN && *n <= INT_MAX ? int(*n) : -1;
}

std::string Config::Problem() const {
  if (!Enabled) return "配置里 enabled 不是 true";
  if (!UsablePort(Port)) return "port 必须是 1024 到 65535 之间的数字";
  if (Token.size() < kMinToken) return fmt::format("token 至少要 {} 个字符", kMinToken);
  return "";
}

OrderedJson ToJson(const Config& c) {
  return OrderedJson{{"enabled", c.Enabled},
                     {"port", c.Port},
                     {"exclude", c.Exclude},
                     {"selftest", c.Selftest},
                     {"bypassGroupIsolation", c.Bypass}};
}

std::filesystem::path ConfigPath(const std::filesystem::path& server_dir) {
  return server_dir / "config" / "tarnhold" / "duravuravad.properties";
}

Result<Config> ReadConfig(const std::filesystem::path& server_dir) {
  auto p = LoadProps(ConfigPath(server_dir));
  if (!p) return p.error();
  return configFrom(*p);
}

Result<Ensured> EnsureConfig(const std::filesystem::path& server_dir,
                             const std::optional<std::string>& exclude, const PortTest& in_use,
                             const PortTest& can_bind) {
  const std::filesystem::path path = ConfigPath(server_dir);
  // The lock is held until return, covering the load, the edits and the write.
  util::FileLock lock(path);
  Props doc;
  bool is_new = false;
  if (auto loaded = LoadProps(path); loaded) {
    doc = std::move(*loaded);
  } else if (loaded.error().Is(util::ErrNotExist)) {
    is_new = true;
    // A new file gets CR LF line ends and the header comments before any key is set.
    doc.crlf = true;
    for (std::string_view line : kHeader) doc.Comment(line);
  } else {
    return loaded.error();
  }
  const Config before = configFrom(doc);
  bool changed = is_new;
  // Set reports whether the text changed; every call must run.
  auto set = [&](std::string_view key, std::string_view value) {
    // doc.Set stands on the left of `||`, so short-circuiting never skips it once `changed` is
    // already true.
    changed = doc.Set(key, value) || changed;
  };
  if (!before.Enabled) set("enabled", "true");
  // The port is replaced when the key is missing (even though `before.Port` then reads as 24470),
  // out of range (for example 80) or named by `in_use`.
  const bool keep_port =
      doc.Get("port").has_value() && UsablePort(before.Port) && !(in_use && in_use(before.Port));
  if (!keep_port) set("port", std::to_string(pickPort(in_use, can_bind)));
  // The length is counted in bytes, so a 15-byte token is replaced with a new 32-character one.
  if (before.Token.size() < kMinToken) set("token", RandomToken());
  // A given exclusion overwrites an existing one, while a new file with none gets an empty key.
  if (exclude) {
    set("exclude", *exclude);
  } else if (is_new) {
    set("exclude", "");
  }
  if (is_new) {
    set("selftest", "false");
    set("bypass_group_isolation", "true");
  }
  // When nothing changed, the file is left untouched, and its modification time with it.
  if (changed) {
    if (Status s = WriteFileAtomic(path, doc.Bytes(), kFileMode); !s) return s.error();
  }
  // The config is read again from the edited document, so it shows the values just written.
  return Ensured{.config = configFrom(doc), .changed = changed};
}

Result<bool> SetExclude(const std::filesystem::path& server_dir, std::string_view exclude) {
  const std::filesystem::path path = ConfigPath(server_dir);
  util::FileLock lock(path);
  auto doc = LoadProps(path);
  if (!doc) return doc.error();
  // When Set reports no change, nothing is written and false is returned.
  if (!doc->Set("exclude", exclude)) return false;
  if (Status s = WriteFileAtomic(path, doc->Bytes(), kFileMode); !s) return s.error();
  return true;
}

int PickLocalPort(int first, const PortTest& in_use, const PortTest& can_bind) {
  // For example, starting at 24470 the ports 24470 to 24569 are tried.
  for (int port = first; port < first + kPortRange; ++port) {
    if (in_use && in_use(port)) continue;
    if (can_bind ? can_bind(port) : canBindLocal(port)) return port;
  }
  // Port 0 lets the system choose. If that also fails, `first` is returned even though it was not
  // accepted.
  const int any = platform::ListenLoopbackPort(0);
  return any > 0 ? any : first;
}

int pickPort(const PortTest& in_use, const PortTest& can_bind) {
  return PickLocalPort(kDefaultPort, in_use, can_bind);
}

// Port 0 and negative ports are refused, since binding 0 would succeed on some other port the
// system picked.
bool canBindLocal(int port) { return port > 0 && platform::ListenLoopbackPort(port) == port; }

std::string RandomToken() { return util::RandomHex(16); }

}  // namespace th::bridge
