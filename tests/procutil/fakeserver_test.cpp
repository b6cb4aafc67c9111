// The fake game server fixture, run through the application's process code: its modes
// are what the server lifecycle tests rely on.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "child_helpers.h"
#include "support/free_port.h"
#include "support/scoped_temp_dir.h"
#include "util/text.h"

namespace th::testing {
namespace {

using platform::LineReader;

// Holds everything one run produced: all output lines in order and the status from Wait. When the
// start fails, the lines stay empty and the status is left as default-constructed.
struct ServerRun {
  std::vector<std::string> lines;
  platform::ExitStatus status;
};

// Starts the fake server with `options`, sends `commands` once it is ready, and collects
// every line until it ends.
ServerRun RunServer(const std::string& dir, std::vector<std::string> options,
                    const std::vector<std::string>& commands = {}) {
  ServerRun run;
  auto p = StartFakeServer(dir, std::move(options));
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error().message());
  if (!p.ok()) return run;
  LineReader reader((*p)->output_fd());
  // ReadUntil stops at the readiness line "]: Done (" and keeps every line read so far in
  // run.lines, so no early output is lost. Commands are written only when that line was seen;
  // otherwise they are skipped and the loop below just drains the output.
  bool ready = ReadUntil(reader, "]: Done (", &run.lines);
  for (const std::string& c : commands) {
    if (ready) {
      EXPECT_TRUE((*p)->WriteInput(c + "\n").ok());
    }
  }
  std::string line;
  while (reader.Next(&line)) run.lines.push_back(line);
  run.status = (*p)->Wait();
  return run;
}

// Matches substrings, not whole lines, because each wanted text such as "]: Unbanned Bob" sits
// after a prefix on the server's line.
bool Has(const ServerRun& run, const std::string& text) {
  for (const std::string& l : run.lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Run by hand, without the variable that ctest sets and from another folder, a test finds
// the fake server all the same.
TEST(FakeServer, FoundWithoutCtestsVariable) {
  // The variable and the working folder are both saved so they can be restored right after the
  // lookup. FakeServerJar then runs with the variable unset and the working folder at "/", so it
  // can rely on neither.
  const char* given = std::getenv("TH_TEST_BINARY_DIR");
  const std::string saved = given != nullptr ? given : "";
  const auto cwd = std::filesystem::current_path();
  unsetenv("TH_TEST_BINARY_DIR");
  std::filesystem::current_path("/");
  const std::string jar = FakeServerJar();
  std::filesystem::current_path(cwd);
  // The variable is set again only if it was set before, so an unset variable stays unset.
  if (given != nullptr) setenv("TH_TEST_BINARY_DIR", saved.c_str(), 1);
  EXPECT_TRUE(std::filesystem::is_regular_file(jar)) << jar;
  // When the variable was given, the jar found without it must be the same file as the one under
  // the folder it names. equivalent compares the files, so two different paths to one file still
  // pass.
  if (!saved.empty()) {
    EXPECT_TRUE(std::filesystem::equivalent(jar, saved + "/tests/fixtures/fakeserver/server.jar"));
  }
}

TEST(FakeServer, AnswersConsoleCommands) {
  testsupport::ScopedTempDir dir;
  // All commands go out together after readiness. "stop" comes last so the run ends only after the
  // others were sent, and "frob" draws the unknown-command reply.
  ServerRun run = RunServer(
      dir.str(), {},
      {"join Steve", "/list", "chat Steve hi there", "say hello", "op Steve", "deop Steve",
       "whitelist add Alex", "whitelist remove Alex", "save-off", "save-all flush", "save-on",
       "ban Bob", "pardon Bob", "leave Steve", "frob", "stop"});
  EXPECT_EQ(run.status.code, 0);
  const char* want[] = {
      "[Server thread/INFO]: Steve joined the game",
      "There are 1 of a max of 20 players online: Steve",
      "]: <Steve> hi there",
      "]: [Server] hello",
      "]: Made Steve a server operator",
      "]: Made Steve no longer a server operator",
      "]: Added Alex to the whitelist",
      "]: Removed Alex from the whitelist",
      "]: Automatic saving is now disabled",
      "]: Saved the game",
      "]: Automatic saving is now enabled",
      "]: Banned Bob: Banned by an operator.",
      "]: Unbanned Bob",
      "]: Steve lost connection: Disconnected",
      "]: Steve left the game",
      "]: Unknown or incomplete command, see below for error",
      "]: frob<--[HERE]",
      "]: Stopping the server",
  };
  // Each text only has to appear somewhere in the output; the order of the replies is not checked.
  for (const char* w : want) EXPECT_TRUE(Has(run, w)) << w;
}

TEST(FakeServer, CrashesAfterDelayWithStackTrace) {
  testsupport::ScopedTempDir dir;
  // No commands are sent. The server must end on its own after the 50 ms delay, with exit code 1
  // and a Java-style stack trace in its output.
  ServerRun run = RunServer(dir.str(), {"-Dfakeserver.crashAfterMs=50"});
  EXPECT_EQ(run.status.code, 1);
  EXPECT_TRUE(Has(run, "[Server thread/ERROR]: Encountered an unexpected exception"));
  EXPECT_TRUE(Has(run, "\tat net.minecraft.server.MinecraftServer.tickServer"));
}

TEST(FakeServer, ExitsUnaskedWithCodeZero) {
  testsupport::ScopedTempDir dir;
  // The run ends with code 0 although no stop was sent. The missing "Stopping the server" line
  // tells this apart from a normal stop.
  ServerRun run = RunServer(dir.str(), {"-Dfakeserver.exitAfterMs=50"});
  EXPECT_EQ(run.status.code, 0);
  EXPECT_FALSE(Has(run, "Stopping the server"));
}

TEST(FakeServer, IgnoresStopUntilKilled) {
  testsupport::ScopedTempDir dir;
  // Here the mode comes from fakeserver.properties in the server folder rather than from a -D
  // option.
  std::ofstream(dir.path() / "fakeserver.properties") << "ignoreStop=true\n";
  auto p = StartFakeServer(dir.str());
  ASSERT_TRUE(p.ok()) << p.error().message();
  LineReader reader((*p)->output_fd());
  ASSERT_TRUE(ReadUntil(reader, "Done ("));
  // Both commands go in one write. The save-all reply shows that input was still read after stop.
  ASSERT_TRUE((*p)->WriteInput("stop\nsave-all\n").ok());
  // The command after stop is still answered: stop was ignored.
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntil(reader, "Saved the game", &seen));
  for (const std::string& l : seen) EXPECT_EQ(l.find("Stopping"), std::string::npos) << l;
  // The process must still be running 100 ms after the reply. Kill then ends it, and Wait reports
  // that as code 1.
  EXPECT_FALSE((*p)->WaitFor(std::chrono::milliseconds(100)).has_value());
  ASSERT_TRUE((*p)->Kill().ok());
  EXPECT_EQ((*p)->Wait().code, 1);
}

TEST(FakeServer, PrintsGbkBytes) {
  testsupport::ScopedTempDir dir;
  ServerRun run = RunServer(dir.str(), {"-Dfakeserver.gbk=true"}, {"stop"});
  // The expected text is encoded to GBK here and matched as raw bytes. Every matching line must
  // also be invalid UTF-8, which shows the bytes came through without conversion.
  auto gbk = util::EncodeGBK("]: 服务器测试：中文输出");
  ASSERT_TRUE(gbk.ok());
  ASSERT_TRUE(Has(run, *gbk));
  for (const std::string& l : run.lines) {
    if (l.find(*gbk) != std::string::npos) {
      EXPECT_FALSE(util::ValidUTF8(l));
    }
  }
}

TEST(FakeServer, PrintsOneTwoMebibyteLineThatReaderCuts) {
  testsupport::ScopedTempDir dir;
  ServerRun run = RunServer(dir.str(), {"-Dfakeserver.longLine=true"}, {"stop"});
  // The server prints one 2 MiB line of 'x'. Cut at kDefaultMaxLine, it must arrive as exactly two
  // pieces of that length that are all 'x', and the lines after it must still come through.
  size_t long_pieces = 0;
  for (const std::string& l : run.lines) {
    if (l.size() == LineReader::kDefaultMaxLine && l.find_first_not_of('x') == std::string::npos) {
      ++long_pieces;
    }
  }
  EXPECT_EQ(long_pieces, 2u);  // 2 MiB read as two 1 MiB pieces
  EXPECT_TRUE(Has(run, "]: Done (1.234s)!"));
  EXPECT_EQ(run.status.code, 0);
}

using testsupport::FreePort;

// True when 127.0.0.1:port can be bound right now.
bool CanBind(int port) {
  // Binds a fresh TCP socket to loopback and closes it at once, so the check itself never keeps
  // the port.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

TEST(FakeServer, HoldsServerPortAndWorldLock) {
  testsupport::ScopedTempDir dir;
  // FreePort gives a port that is free at this moment; the server is configured to use it.
  int port = FreePort();
  std::ofstream(dir.path() / "server.properties")
      << "server-ip=127.0.0.1\nserver-port=" << port << "\nlevel-name=myworld\n";
  // bindPort and worldLock make the fake server hold the port and create myworld/session.lock,
  // which are checked once it is ready.
  std::ofstream(dir.path() / "fakeserver.properties") << "bindPort=true\nworldLock=true\n";
  auto p = StartFakeServer(dir.str());
  ASSERT_TRUE(p.ok()) << p.error().message();
  LineReader reader((*p)->output_fd());
  std::vector<std::string> seen;
  ASSERT_TRUE(ReadUntil(reader, "Done (", &seen));
  EXPECT_FALSE(CanBind(port));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "myworld" / "session.lock"));

  // A second server on the same port fails the way a real one does.
  testsupport::ScopedTempDir dir2;
  std::filesystem::copy_file(dir.path() / "server.properties", dir2.path() / "server.properties");
  // Only server.properties is copied, so the second server uses the same port. Binding is switched
  // on by the -D option, and the server must fail with code 1 and the bind warning.
  ServerRun second = RunServer(dir2.str(), {"-Dfakeserver.bindPort=true"});
  EXPECT_EQ(second.status.code, 1);
  EXPECT_TRUE(Has(second, "[Server thread/WARN]: **** FAILED TO BIND TO PORT!"));

  ASSERT_TRUE((*p)->WriteInput("stop\n").ok());
  EXPECT_EQ((*p)->Wait().code, 0);
  // After a normal stop the port can be bound again, so the server released it when it ended.
  EXPECT_TRUE(CanBind(port));
}

}  // namespace
}  // namespace th::testing
