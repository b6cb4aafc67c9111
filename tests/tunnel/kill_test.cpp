// frpc dies with the program, also when the program is killed with SIGKILL: this test
// binary runs itself as the program (the child test below), which starts a tunnel and
// waits; the parent kills it hard and looks for the fake frpc.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "procutil/procutil.h"
#include "support/child_test.h"
#include "tunnel_fixture.h"

namespace th::tunnel::testing {
namespace {

constexpr char kChildRoot[] = "TH_TUNNEL_CHILD_ROOT";

// Dead, or a zombie waiting for a parent that will never reap it.
bool Gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(TunnelChild, HoldsATunnelUntilKilled) {
  const char* root = std::getenv(kChildRoot);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of KillTest";
  procutil::InitJob();
  Options o;
  o.data_root = root;
  auto m = NewManager(o);
  ASSERT_TRUE(m->Add(Tunnel{.Provider = "custom", .Name = "t", .ServerAddr = "127.0.0.1",
                            .ServerPort = 7000, .RemotePort = 1, .LocalPort = 2}));
  ASSERT_TRUE(m->Start("tun1"));
  for (;;) ::pause();
}

TEST(KillTest, HardKillOfTheProgramLeavesNoFrpc) {
  testsupport::ScopedTempDir dir;
  platform::SetUserSealKeyFile(dir.path() / "me.key");
  fs::path runtime = dir.path() / "runtimes" / "frpc" / "custom";
  fs::create_directories(runtime);
  fs::copy_file(th::testing::FakeFrpc(), runtime / "frpc");
  ASSERT_TRUE(util::WriteFile(runtime / "fakefrpc.script", "wait\n"));

  pid_t child = testsupport::SpawnChildTest("TunnelChild.HoldsATunnelUntilKilled",
                                            {std::string(kChildRoot) + "=" + dir.path().string(),
                                             "XDG_CONFIG_HOME=" + (dir.path() / "xdg").string()});
  ASSERT_GT(child, 0);

  pid_t frpc = 0;
  bool started = testsupport::KillChildOnceReady(child, [&] {
    std::ifstream log(runtime / "fakefrpc.log");
    std::string word;
    return log >> word >> frpc && word == "pid" && frpc > 0;
  });
  platform::SetUserSealKeyFile({});
  ASSERT_TRUE(started);
  EXPECT_TRUE(Eventually([&] { return Gone(frpc); })) << "frpc " << frpc << " outlived the program";
  if (!Gone(frpc)) ::kill(frpc, SIGKILL);
}

}  // namespace
}  // namespace th::tunnel::testing
