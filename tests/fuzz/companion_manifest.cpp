// The companion manifest's reader and the version-range test of its dependencies.
//
// Invariants: any bytes are decided without harm; a manifest that passes lists at
// least one jar, each with a well-formed digest and jar names; versions compare as -1, 0
// or 1 and equal to themselves; a version lies in its own exact interval unless it
// holds a bracket or comma.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "companion/jar.h"
#include "companion/version_range.h"
#include "fuzz_check.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  FuzzedDataProvider in(data, size);
  const std::string a = in.ConsumeRandomLengthString(64);
  const std::string b = in.ConsumeRandomLengthString(64);
  const std::string range = in.ConsumeRandomLengthString(128);
  const std::string file = in.ConsumeRandomLengthString(256);
  const std::string manifest = in.ConsumeRemainingBytesAsString();

  (void)companion::InRange(a, range);
  (void)companion::inInterval(a, range);
  const int ab = companion::CompareVersion(a, b);
  FUZZ_CHECK(ab >= -1 && ab <= 1, "a comparison is -1, 0 or 1");
  FUZZ_CHECK(companion::CompareVersion(a, a) == 0, "a version equals itself");
  if (!a.empty() && a.find_first_of("[](),") == std::string::npos && util::TrimSpace(a) == a) {
    FUZZ_CHECK(companion::InRange(a, "[" + a + "]"), "in its exact interval");
  }

  auto reader = [&file](const std::string&) -> Result<std::string> { return file; };
  auto m = companion::jar::parse(manifest, reader, "https://cdn.example.test");
  if (m) {
    FUZZ_CHECK(!m->Jars.empty(), "a manifest that passes lists a jar");
    for (const auto& j : m->Jars) {
      FUZZ_CHECK(companion::jar::isHex(j.SHA256, 64), "digest well-formed");
      FUZZ_CHECK(companion::jar::isJarName(j.InstallName), "install name is a plain jar name");
    }
  }
  return 0;
}
