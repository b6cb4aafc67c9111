// What frpc's output says: agreement prompts, success, the public address, errors.
#include "platform/process.h"
#include "procutil/console.h"
#include "tunnel/manager.h"
#include "tunnel/run_state.h"
#include "util/log.h"
#include "util/text.h"

namespace th::tunnel {

void Manager::handleLine(const std::string& id, Run& run, const std::string& line,
                         procutil::Console& console) {
  const LineFacts f = readLine(line);
  if (f.prompt) {
    (void)run.proc->WriteInput("y\n");
    console.Append("[Tarnhold] 已按提示回答 y");
    return;
  }
  std::optional<AddrNews> news;
  {
    std::lock_guard lock(mu_);
    int i = indexLocked(id);
    if (f.success) run.online = true;
    if (f.success && run.provider == kCustom) {
      // The address of an own frps is known; the line's own address does not count,
      // and the last error stays as it is.
      if (i >= 0) {
        news = setPublicAddrLocked(
            id, tunnels_[i].ServerAddr + ":" + std::to_string(tunnels_[i].RemotePort));
      }
    } else {
      if (f.addrLine) {
        run.online = true;
        // A host name wins over an IP address for the rest of the run.
        if (f.domain) run.sawDomain = true;
        if (f.domain || !run.sawDomain) news = setPublicAddrLocked(id, f.addr);
      }
      if (f.success) {
        setLastErrLocked(id, "");
      } else if (f.error) {
        setLastErrLocked(id, std::string(util::TrimSpace(line)));
      }
    }
  }
  if (news) announce(id, *news);
}

std::optional<Manager::AddrNews> Manager::setPublicAddrLocked(const std::string& id,
                                                              const std::string& addr) {
  int i = indexLocked(id);
  if (i < 0 || tunnels_[i].PublicAddr == addr) return std::nullopt;
  std::vector<Tunnel> next = tunnels_;
  next[i].PublicAddr = addr;
  if (th::Status s = saveLocked(next, seq_); s) {
    tunnels_ = std::move(next);
  } else {
    // The address still counts for this run; the next save writes it.
    tunnels_[i].PublicAddr = addr;
    util::Logf("保存隧道「{}」的公网地址失败: {}", tunnels_[i].Name, s.error().message());
  }
  return AddrNews{.name = tunnels_[i].Name,
                  .voice = tunnels_[i].IsVoice(),
                  .addr = addr,
                  .console = consoleLocked(id)};
}

void Manager::announce(const std::string& id, const AddrNews& news) {
  if (news.voice) {
    news.console->Append("[Tarnhold] ✔ 语音公网地址: " + news.addr +
                         "（Tarnhold 会把它写进绑定服务器的 voice_host）");
  } else {
    news.console->Append("[Tarnhold] ✔ 公网地址: " + news.addr + "（把它发给朋友直连）");
  }
  publish("tunnel.up", Json{{"tunnel", news.name}, {"id", id}, {"addr", news.addr}});
}

}  // namespace th::tunnel
