// Writing companion.properties: the one read-change-write path and its three users,
// and the choice of a free port.
#include <fmt/format.h>

#include "bridge/config.h"
#include "bridge/props.h"
#include "companion/config.h"
#include "companion/frames.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/text.h"

namespace th::companion {

namespace {

// The file holds the token: only its owner (and the server, run by the same user) reads it.
constexpr unsigned kFileMode = 0600;

// The comments a new file starts with.
constexpr std::string_view kHeader[] = {
    "Tarnhold AI 伙伴模组（tarnhold_companion）的配置，由 Tarnhold 写入。改了以后约 2 秒内生效，"
    "不用重启服务器。",
    "各项的说明见 Tarnhold 仓库 companion/README.md 的「配置文件」。",
    "enabled：是否在 127.0.0.1 上打开控制端口；port：端口；token：控制令牌（只给 Tarnhold 用，"
    "不要外传）。",
    "max_companions：同时最多几个伙伴；attack_deny：attack 不许打的生物；nodig.<名字>：禁挖区域"
    "（维度 x1 y1 z1 x2 y2 z2）。",
};

// Ends an edit of a missing file without writing (Disable).
const Error kLeaveMissing = Error::Fixed("leave missing");

}  // namespace

// The file lock is held from the read through the write, so the change is applied to the bytes
// that were just read.
Result<Edited> edit(const std::filesystem::path& server_dir, const Change& change) {
  const std::filesystem::path path = ConfigPath(server_dir);
  util::FileLock lock(path);
  std::string before;
  bridge::Props doc;
  bool is_new = false;
  if (auto data = util::ReadFile(path, bridge::kMaxPropsBytes); data) {
    before = std::move(*data);
    doc = bridge::ParseProps(before);
  } else if (data.error().Is(util::ErrNotExist)) {
    is_new = true;
    // A new document gets CR LF line ends and the header comments before the change is applied.
    doc.crlf = true;
    for (std::string_view line : kHeader) doc.Comment(line);
  } else {
    return data.error();
  }
  // The change sees the config as the file read before any edit. An error from the change returns
  // before anything is written.
  if (Status s = change(doc, is_new, configFrom(doc, !is_new)); !s) return s.error();
  std::string after = doc.Bytes();
  // A new file is always written, even when the change added nothing to the header. An existing
  // file is rewritten only when its bytes differ.
  const bool changed = is_new || after != before;
  if (changed) {
    if (Status s = bridge::WriteFileAtomic(path, after, kFileMode); !s) return s.error();
  }
  // The config returned is read again from the edited document, with Exists set to true.
  return Edited{.changed = changed, .config = configFrom(doc, true)};
}

Result<Edited> EnsureConfig(const std::filesystem::path& server_dir, const PortTest& in_use,
                            const PortTest& can_bind) {
  return edit(server_dir, [&](bridge::Props& doc, bool, const Config& now) -> Status {
    if (!now.Enabled) doc.Set("enabled", "true");
    // The port is kept only when the key is present, the value is between 1024 and 65535 and
    // in_use does not name it. A value that is not a number reads as -1, so a new port is picked.
    const bool keep_port = doc.Get("port").has_value() && now.Port >= 1024 && now.Port <= 65535 &&
                           !(in_use && in_use(now.Port));
    if (!keep_port) {
      doc.Set("port", std::to_string(pickPort(in_use, can_bind)));
    }
    // A missing or unusable token is replaced with a new one from bridge::RandomToken.
    if (!TokenUsable(now.Token)) doc.Set("token", bridge::RandomToken());
    return Ok();
  });
}

Result<bool> Disable(const std::filesystem::path& server_dir) {
  auto done = edit(server_dir, [](bridge::Props& doc, bool is_new, const Config& now) -> Status {
    // On a missing file, the edit is ended with the kLeaveMissing sentinel before anything is
    // written, and Disable reports this as false.
    if (is_new) return kLeaveMissing;
    if (now.Enabled) doc.Set("enabled", "false");
    return Ok();
  });
  if (!done) {
    if (done.error().Is(kLeaveMissing)) return false;
    return done.error();
  }
  return done->changed;
}

Result<Config> Update(const std::filesystem::path& server_dir, const Patch& patch) {
  auto checked = patch.Check();
  if (!checked) return checked.error();
  const Patch& p = *checked;
  auto done = edit(server_dir, [&p](bridge::Props& doc, bool, const Config&) -> Status {
    if (p.MaxCompanions) doc.Set("max_companions", std::to_string(*p.MaxCompanions));
    // DenyDefault takes precedence: when it is set, the key is deleted and any AttackDeny in the
    // patch is ignored.
    if (p.DenyDefault) {
      doc.Delete("attack_deny");
    } else if (p.AttackDeny) {
      doc.Set("attack_deny", util::Join(*p.AttackDeny, ","));
    }
    if (p.Zones) {
      // Zones replace every "nodig." key, so a zone left out of the list is removed from the file.
      doc.DeleteWhere([](std::string_view key) { return key.starts_with("nodig."); });
      for (const Zone& z : *p.Zones) doc.Set("nodig." + z.name, z.value());
    }
    return Ok();
  });
  if (!done) return done.error();
  return done->config;
}

int pickPort(const PortTest& in_use, const PortTest& can_bind) {
  // Ports are searched from kDefaultPort; canBindLocal is used when no can_bind is given.
  return bridge::PickLocalPort(kDefaultPort, in_use, can_bind ? can_bind : canBindLocal);
}

bool canBindLocal(int port) { return bridge::canBindLocal(port); }

}  // namespace th::companion
