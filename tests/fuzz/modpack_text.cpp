// The text rules of the modpack package on raw input: the safe relative path, the root
// join, the address parser of the host policy, and the CurseForge name, page and folder
// helpers; and the lenient JSON reader.
//
// Invariants: nothing aborts; a safe path is a fixed point (cleaning it again changes
// nothing) that neither climbs out, starts at the root nor holds a colon; a joined root
// has no slash at either end; hosts are lower-case without a trailing dot; a cleaned
// name is valid UTF-8 of at most 80 characters plus "…" without control characters; a
// project page is https on the CurseForge site or empty; a folder is one of four.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "app/endpoints.h"
#include "fuzz_check.h"
#include "modpack/archive.h"
#include "modpack/curseforge.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(512);
  const std::string b = in.ConsumeRandomLengthString(512);
  const std::string rest = in.ConsumeRemainingBytesAsString();

  if (auto clean = modpack::safeRelPath(a)) {
    auto again = modpack::safeRelPath(*clean);
    FUZZ_CHECK(again && *again == *clean, "a safe path is a fixed point");
    FUZZ_CHECK(*clean != ".." && !clean->starts_with("../") && !clean->starts_with("/") &&
                   clean->find(':') == std::string::npos && clean->find('\\') == std::string::npos,
               "a safe path stays inside");
  }
  const std::string joined = modpack::joinRoot("", b);
  FUZZ_CHECK(!joined.starts_with('/') && !joined.ends_with('/'), "no outer slashes");

  const std::string host = modpack::httpsHost(a);
  FUZZ_CHECK(util::ToLowerASCII(host) == host && !host.ends_with('.'), "hosts are normalised");
  const modpack::Policy policy{app::Endpoints{}};
  modpack::ClassifiedURLs urls = policy.classifyURLs({a, b, rest}, nullptr);
  FUZZ_CHECK(urls.allowed.size() + urls.other.size() <= 3, "no address is counted twice");

  const std::string name = modpack::cleanName(rest);
  FUZZ_CHECK(util::ValidUTF8(name), "a cleaned name is valid UTF-8");
  std::string_view body = name;
  if (body.ends_with("…")) body.remove_suffix(std::string_view("…").size());
  FUZZ_CHECK(util::RuneCount(body) <= 80, "at most 80 characters");
  for (char c : name) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "no controls");
  FUZZ_CHECK(util::TrimSpace(name) == name, "trimmed");

  const modpack::CFApi api = modpack::CFApi::From(app::Endpoints{});
  const std::string site = modpack::cfSite(api, a);
  FUZZ_CHECK(site.empty() || site.starts_with("https://curseforge.com") ||
                 site.starts_with("https://www.curseforge.com"),
             "pages are on the CurseForge site");
  const std::string dir = modpack::cfDir(b, static_cast<int64_t>(rest.size()));
  FUZZ_CHECK(dir == "mods" || dir == "resourcepacks" || dir == "shaderpacks" || dir == "datapacks",
             "one of four folders");
  (void)modpack::cfFileNameOK(a);
  (void)modpack::ParseLenient(rest);
  return 0;
}
