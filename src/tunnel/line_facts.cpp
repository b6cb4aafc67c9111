// What one line of frpc's output says, without acting on it.
#include <re2/re2.h>

#include <cstdlib>

#include "tunnel/run_state.h"
#include "tunnel/validate.h"
#include "util/text.h"

namespace th::tunnel {

namespace {

bool Has(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

const re2::RE2& AddrRe() {
  // Either a host name with at least one dot or a dotted IPv4 address, each followed by a port of
  // 2 to 5 digits. For example, "frp.example.com:7000" matches.
  static const re2::RE2 re(
      R"(([A-Za-z0-9][A-Za-z0-9.-]*\.[A-Za-z0-9.-]+:\d{2,5}|\d{1,3}(?:\.\d{1,3}){3}:\d{2,5}))");
  // Aborts at first use if the pattern does not compile.
  if (!re.ok()) std::abort();
  return re;
}

}  // namespace

LineFacts readLine(std::string_view line) {
  LineFacts f;
  const std::string lower = util::ToLowerASCII(line);
  // A prompt needs "同意" plus "y/n" or "请输入". It returns early, so a prompt line yields no other
  // facts.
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
  // Set independently of success, so one line can count as both.
  f.error = Has(lower, "error") || Has(lower, "fail") || Has(line, "失败") ||
            Has(lower, "shutdown") || Has(lower, "rejected") || Has(lower, "invalid") ||
            Has(line, "错误");
  return f;
}

}  // namespace th::tunnel
