// An interrupt sent the moment the program says it has started ends it in order, whether
// SIGINT reached it as default or inherited as ignored (a script's background job).
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "main/program_child.h"
#include "support/scoped_temp_dir.h"

namespace th::main {
namespace {

using testprog::Child;
using testsupport::ScopedTempDir;

TEST(Interrupt, RightAfterTheStartLineStopsInOrderOverManyStarts) {
  struct Case {
    int sig;
    bool ignored;
  };
  const Case cases[] = {{SIGINT, true}, {SIGINT, false}, {SIGTERM, false}};
  constexpr int kStarts = 15;
  for (const Case& c : cases) {
    for (int i = 0; i < kStarts; ++i) {
      SCOPED_TRACE(::testing::Message()
                   << "signal " << c.sig << (c.ignored ? " ignored" : "") << ", start " << i);
      ScopedTempDir dir;
      Child child(dir, {"-nogui", "-port", "0"}, {.interrupt_ignored = c.ignored});
      ASSERT_FALSE(child.WaitForLine("Tarnhold 已启动: ").empty()) << child.stderr_text();
      ::kill(child.pid(), c.sig);
      ASSERT_EQ(child.Wait(), 0) << child.stderr_text();
      // The orderly stop's own line, and the run record taken away with it.
      EXPECT_NE(child.stderr_text().find("正在停止所有运行中的服务器与隧道..."), std::string::npos)
          << child.stderr_text();
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "data" / "running.json"));
    }
  }
}

}  // namespace
}  // namespace th::main
