// The custom frpc configuration written from a tunnel record.
//
// Invariants: a record that passes the checks gives a file of exactly the fixed lines
// (nothing in the address, name or ports can add a line or a table) that does not
// depend on the token; the escaped token is ASCII escapes only and reads back as the token.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "tunnel/providers.h"
#include "tunnel/tunnel.h"
#include "tunnel/validate.h"
#include "util/text.h"

namespace {

// Reads back tomlEscape's output; false when it is anything else.
bool Unescape(std::string_view s, std::string* out) {
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '\\' || i + 1 >= s.size()) return false;
    size_t digits = s[i + 1] == 'u' ? 4 : s[i + 1] == 'U' ? 8 : 0;
    if (digits == 0 || i + 2 + digits > s.size()) return false;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      char c = s[i + 2 + k];
      if (c >= '0' && c <= '9') {
        v = v * 16 + (c - '0');
      } else if (c >= 'A' && c <= 'F') {
        v = v * 16 + (c - 'A' + 10);
      } else {
        return false;
      }
    }
    th::util::AppendRune(out, v);
    i += 2 + digits;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  FuzzedDataProvider in(data, size);
  tunnel::Tunnel t;
  t.ID = "tun" + std::to_string(in.ConsumeIntegralInRange<int>(1, 999999));
  t.Provider = "custom";
  t.Name = in.ConsumeRandomLengthString(40);
  t.ServerAddr = in.ConsumeRandomLengthString(80);
  t.ServerPort = in.ConsumeIntegral<int>();
  t.RemotePort = in.ConsumeIntegral<int>();
  t.LocalPort = in.ConsumeIntegral<int>();
  t.Proto = in.ConsumeBool() ? "udp" : "";
  t.Credential = in.ConsumeRemainingBytesAsString();

  std::string escaped = tunnel::tomlEscape(t.Credential);
  std::string back;
  FUZZ_CHECK(Unescape(escaped, &back), "escapes only");
  // Tokens come from JSON text and are UTF-8; other bytes only must not break the escape.
  if (util::ValidUTF8(t.Credential)) {
    FUZZ_CHECK(back == t.Credential, "the escaped token reads back");
  } else {
    FUZZ_CHECK(util::ValidUTF8(back), "bytes that are not UTF-8 read back as characters");
  }

  if (!tunnel::validate(t)) return 0;
  std::string config = tunnel::customConfig(t, t.ServerAddr, !t.Credential.empty());
  size_t lines = 0;
  for (char c : config) lines += c == '\n';
  FUZZ_CHECK(lines == (t.Credential.empty() ? 10u : 11u), "the fixed lines only");
  const size_t table = config.find("[[proxies]]");
  FUZZ_CHECK(table != std::string::npos && config.find('[') == table &&
                 config.rfind(']') == table + 10,
             "one table");
  tunnel::Tunnel other = t;
  other.Credential = "another token";
  FUZZ_CHECK(tunnel::customConfig(other, other.ServerAddr, !t.Credential.empty()) == config,
             "the token never reaches the file");
  return 0;
}
