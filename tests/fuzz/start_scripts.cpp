// The readers of start scripts and argument files: a fuzzed Windows or shell start
// script, "user_jvm_args.txt" and an installer's argument file in a scratch server
// folder, and the single-line readers on the raw input.
//
// Invariants: nothing fails; named targets are lower-cased jar names at the top of the
// folder or argument-file folders under "libraries"; heaps are 0 or 512 MiB to 1 TiB;
// carried JVM arguments hold no blank, no heap flag, at most 100 of them, all valid
// UTF-8; tokens of a line without quotes hold no blank.
#include "inst/start_scripts.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <filesystem>
#include <string>

#include "fuzz_check.h"
#include "fuzz_file.h"
#include "util/text.h"

namespace {

bool HeapOK(int64_t mb) { return mb == 0 || (mb >= 512 && mb <= 1048576); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  using namespace th::fuzz;
  namespace fs = std::filesystem;
  FuzzedDataProvider in(data, size);
  const bool windows = in.ConsumeBool();
  const std::string line = in.ConsumeRandomLengthString(512);
  const std::string user = in.ConsumeRandomLengthString(4096);
  const std::string args = in.ConsumeRandomLengthString(1024);
  const std::string script = in.ConsumeRemainingBytesAsString();

  FUZZ_CHECK(HeapOK(inst::xmxOf(line)), "a heap in range");
  (void)inst::isScriptComment(line);
  auto tokens = inst::argfileTokens(line);
  for (const auto& t : tokens) FUZZ_CHECK(util::ValidUTF8(t), "tokens are UTF-8");
  if (line.find_first_of("\"'") == std::string::npos) {
    for (const auto& t : tokens) {
      FUZZ_CHECK(t.find_first_of(" \t") == std::string::npos, "unquoted tokens hold no blank");
    }
  }

  const fs::path dir = ScratchDir() / "server";
  fs::remove_all(dir);
  fs::create_directories(dir / "libraries/net/neoforged/neoforge/20.4.80");
  WriteScratch(std::string("server/") + (windows ? "start.bat" : "start.sh"), script);
  WriteScratch("server/user_jvm_args.txt", user);
  WriteScratch("server/libraries/net/neoforged/neoforge/20.4.80/win_args.txt", args);

  inst::scriptHints h = inst::scanScripts(dir.string());
  FUZZ_CHECK(HeapOK(h.default_heap), "the default heap in range");
  for (const auto& t : h.named) {
    FUZZ_CHECK(util::ToLowerASCII(t) == t, "named targets are lower-cased");
    bool jar = t.starts_with("jar:") && t.ends_with(".jar") &&
               t.find_first_of("/\\%\"", 4) == std::string::npos;
    bool argfile = t.starts_with("args:libraries") && t.ends_with("/win_args.txt") &&
                   t.find('\\') == std::string::npos;
    FUZZ_CHECK(jar || argfile, "a top-level jar or an installer's argument file");
  }
  for (const auto& [t, mb] : h.heap_of) {
    FUZZ_CHECK(h.named.contains(t) && mb >= 512 && mb <= 1048576, "heaps of named targets");
  }

  inst::UserJVMArgs u = inst::readUserJVMArgs((dir / "user_jvm_args.txt").string());
  FUZZ_CHECK(HeapOK(u.heap) && u.spaced >= 0, "the file's heap in range");
  FUZZ_CHECK(u.args.size() <= 100, "at most 100 arguments");
  for (const auto& a : u.args) {
    std::string lower = util::ToLowerASCII(a);
    FUZZ_CHECK(a.find_first_of(" \t") == std::string::npos, "carried arguments hold no blank");
    FUZZ_CHECK(!lower.starts_with("-xmx") && !lower.starts_with("-xms"), "no heap flags");
    FUZZ_CHECK(util::ValidUTF8(a), "carried arguments are UTF-8");
  }

  auto cands = inst::scanArgsTargets(dir.string());
  FUZZ_CHECK(cands.size() == 1, "the one installed version");
  FUZZ_CHECK(cands[0].rank == 50 && cands[0].Core == "neoforge", "the newest NeoForge");
  FUZZ_CHECK(util::ValidUTF8(cands[0].MC) && util::ValidUTF8(cands[0].Build), "UTF-8 versions");
  return 0;
}
