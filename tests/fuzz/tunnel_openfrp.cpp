// The OpenFrp software answer and the download addresses made from it.
//
// Invariants: any text reads (only text that is not JSON is an error); every address
// made is an https source followed by the version folder and the platform's archive
// name; with no version or no https source there is no address but the one error.
#include <string>

#include "fuzz_check.h"
#include "tunnel/frpc_files.h"
#include "tunnel/providers.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  std::string full;
  std::vector<tunnel::OpenFrpSource> sources;
  if (!tunnel::readOpenFrpMeta(std::string(fuzz::AsText(data, size)), &full, &sources)) return 0;
  auto urls = tunnel::openfrpFrpcURLs(full, sources);
  if (!urls) {
    FUZZ_CHECK(urls.error().message() == "OpenFrp 客户端源信息为空", "one error text");
    return 0;
  }
  FUZZ_CHECK(!urls->empty() && urls->size() <= sources.size(), "one address per source at most");
  const std::string tail = "/" + tunnel::ThisPlatform().openfrp_archive;
  for (const std::string& u : *urls) {
    FUZZ_CHECK(util::ToLowerASCII(u.substr(0, 8)) == "https://", "only https sources");
    FUZZ_CHECK(u.ends_with(tail), "the archive name ends every address");
  }
  return 0;
}
