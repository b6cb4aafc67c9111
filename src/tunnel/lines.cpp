// What frpc's output says: agreement prompts, success, the public address, errors.
#include <re2/re2.h>

#include <cstdlib>

#include "platform/process.h"
#include "procutil/console.h"
#include "tunnel/manager.h"
#include "tunnel/run_state.h"
#include "tunnel/validate.h"
#include "util/log.h"
#include "util/text.h"

namespace th::tunnel {

namespace {

bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

const re2::RE2& AddrRe() {
  static const re2::RE2 re(
      R"(([A-Za-z0-9][A-Za-z0-9.-]*\.[A-Za-z0-9.-]+:\d{2,5}|\d{1,3}(?:\.\d{1,3}){3}:\d{2,5}))");
  if (!re.ok()) std::abort();
  return re;
}

}  // namespace

LineFacts readLine(std::string_view line) {
  LineFacts f;
  const std::string lower = util::ToLowerASCII(line);
  if (Has(line, "同意") && (Has(lower, "y/n") || Has(line, "请输入"))) {
    f.prompt = true;
    return f;
  }
  f.success = Has(lower, "start proxy success") || Has(line, "启动成功") ||
              Has(line, "映射启动成功") || Has(line, "创建成功") || Has(lower, "proxy added");
  re2::StringPiece addr;
  if (re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), AddrRe(), &addr)) {
    f.addr = std::string(addr.data(), addr.size());
  }
  f.addrLine = !f.addr.empty() && (f.success || Has(line, "连接") || Has(lower, "remote")) &&
               !f.addr.starts_with("127.") && !f.addr.starts_with("0.0.0.0");
  if (f.addrLine) f.domain = !IsIPText(f.addr.substr(0, f.addr.rfind(':')));
  f.error = Has(lower, "error") || Has(lower, "fail") || Has(line, "失败") ||
            Has(lower, "shutdown") || Has(lower, "rejected") || Has(lower, "invalid") ||
            Has(line, "错误");
  return f;
}

void Manager::handleLine(const std::string& id, Run& run, const std::string& line,
                         procutil::Console& console) {
  const LineFacts f = readLine(line);
  if (f.prompt) {
    (void)run.proc->WriteInput("y\n");
    console.Append("[Tarnhold] 已按提示回答 y");
    return;
  }
  std::string custom_addr;
  std::string public_addr;
  {
    std::lock_guard lock(mu_);
    if (f.success) run.online = true;
    if (f.success && run.provider == kCustom) {
      if (int i = indexLocked(id); i >= 0) {
        custom_addr = tunnels_[i].ServerAddr + ":" + std::to_string(tunnels_[i].RemotePort);
      }
    } else if (f.addrLine) {
      run.online = true;
      // A host name wins over an IP address for the rest of the run.
      if (f.domain) {
        run.sawDomain = true;
        public_addr = f.addr;
      } else if (!run.sawDomain) {
        public_addr = f.addr;
      }
    }
  }
  if (f.success && run.provider == kCustom) {
    if (!custom_addr.empty()) setPublicAddr(id, custom_addr);
    return;
  }
  if (!public_addr.empty()) setPublicAddr(id, public_addr);
  std::lock_guard lock(mu_);
  if (f.success) {
    setLastErrLocked(id, "");
  } else if (f.error) {
    setLastErrLocked(id, std::string(util::TrimSpace(line)));
  }
}

void Manager::setPublicAddr(const std::string& id, const std::string& addr) {
  std::string name;
  bool voice;
  std::shared_ptr<procutil::Console> console;
  {
    std::lock_guard lock(mu_);
    int i = indexLocked(id);
    if (i < 0 || tunnels_[i].PublicAddr == addr) return;
    std::vector<Tunnel> next = tunnels_;
    next[i].PublicAddr = addr;
    if (th::Status s = saveLocked(next, seq_); s) {
      tunnels_ = std::move(next);
    } else {
      // The address still counts for this run; the next save writes it.
      tunnels_[i].PublicAddr = addr;
      util::Logf("保存隧道「{}」的公网地址失败: {}", tunnels_[i].Name, s.error().message());
    }
    name = tunnels_[i].Name;
    voice = tunnels_[i].IsVoice();
    console = consoleLocked(id);
  }
  if (voice) {
    console->Append("[Tarnhold] ✔ 语音公网地址: " + addr +
                    "（Tarnhold 会把它写进绑定服务器的 voice_host）");
  } else {
    console->Append("[Tarnhold] ✔ 公网地址: " + addr + "（把它发给朋友直连）");
  }
  publish("tunnel.up", Json{{"tunnel", name}, {"id", id}, {"addr", addr}});
}

}  // namespace th::tunnel
