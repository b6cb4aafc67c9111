// What the tunnel runtime reads from one line of frpc's output.
//
// Invariants: any bytes read; an agreement prompt is nothing else; an address is a piece
// of the line that ends in ":" and 2 to 5 digits; one taken as the public address is
// never a loopback or any-address one, and is a host name exactly when its host part is
// not an IP address.
#include <string>

#include "fuzz_check.h"
#include "tunnel/run_state.h"
#include "tunnel/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  const std::string line(fuzz::AsText(data, size));
  tunnel::LineFacts f = tunnel::readLine(line);
  if (f.prompt) {
    FUZZ_CHECK(!f.success && !f.error && f.addr.empty(), "a prompt is only a prompt");
    return 0;
  }
  if (!f.addr.empty()) {
    FUZZ_CHECK(line.find(f.addr) != std::string::npos, "the address comes from the line");
    auto colon = f.addr.rfind(':');
    FUZZ_CHECK(colon != std::string::npos, "an address has a port");
    std::string port = f.addr.substr(colon + 1);
    FUZZ_CHECK(port.size() >= 2 && port.size() <= 5, "ports have 2 to 5 digits");
    for (char c : port) FUZZ_CHECK(c >= '0' && c <= '9', "ports are digits");
  }
  if (f.addrLine) {
    FUZZ_CHECK(!f.addr.empty(), "a public address is there");
    FUZZ_CHECK(!f.addr.starts_with("127.") && !f.addr.starts_with("0.0.0.0"),
               "never a loopback or any-address");
    FUZZ_CHECK(f.domain == !tunnel::IsIPText(f.addr.substr(0, f.addr.rfind(':'))),
               "host names are told from IP addresses");
  } else {
    FUZZ_CHECK(!f.domain, "only a public address is a host name");
  }
  return 0;
}
