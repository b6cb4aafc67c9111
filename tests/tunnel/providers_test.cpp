/*
 * Tests the frpc file helpers and the providers' download paths. The pure checks cover recognising
 * frpc program names under each platform table, picking the program in a folder, and flat
 * extraction of zip and tar.gz archives. They also cover the hints for a vanished program, TOML
 * escaping and the OpenFrp version metadata. DownloadTest then starts tunnels against FakeHttp
 * servers. It covers a custom frp release fetched through two proxies and accepted only with the
 * configured SHA-256, the OpenFrp client fetched over TLS and cached with its digest, an API
 * failure, and a Stop that cancels a start stalled in its download.
 */
#include <sys/stat.h>

#include <thread>

#include "dl/client.h"
#include "support/fake_http.h"
#include "tunnel/frpc_files.h"
#include "tunnel/providers.h"
#include "tunnel_fixture.h"
#include "util/crypto.h"
#include "util/text.h"

namespace th::tunnel::testing {
namespace {

using testsupport::FakeHttp;

// Only the owner's execute bit is checked, and a failed stat counts as not executable.
bool Executable(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IXUSR) != 0;
}

TEST(FrpcFilesTest, ProgramNames) {
  struct Case {
    const char* name;
    bool here, windows;
  };
  // here is the expected result under the running platform's table and windows under the Windows
  // one: a bare frpc, or an frpc_ name without an extension, passes here in any case, while
  // Windows wants a name ending in .exe, also in any case.
  const Case cases[] = {
      {"frpc", true, false},
      {"FRPC", true, false},
      {"frpc_0.54.0_linux_amd64", true, false},
      {"frpc.toml", false, false},
      {"frpc_full.ini", false, false},
      {"frps", false, false},
      {"frp", false, false},
      {"frpc_0.54.0_windows_amd64.EXE", false, true},
      {"frpc.exe", false, true},
      {"frpc.exe.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isFrpcExeName(c.name), c.here);
    EXPECT_EQ(isFrpcExeName(c.name, WindowsPlatform()), c.windows);
  }
}

TEST(FrpcFilesTest, FindExePrefersFixedNamesThenScansInOrder) {
  testsupport::ScopedTempDir dir;
  // An empty folder yields an empty string rather than an error.
  EXPECT_EQ(findExe(dir.path().string()), "");
  // The literal is split in two so that the \x7f escape ends before E, which is a hex digit and
  // would otherwise join the escape.
  const std::string program = "\x7f" "ELF...";
  // A folder with an frpc name, frpc.toml holding program bytes, the fake's script, and a name
  // that does not start with frpc are all passed over.
  fs::create_directory(dir.path() / "frpc_dir_named_like_a_program");
  ASSERT_TRUE(util::WriteFile(dir.path() / "frpc.toml", program));
  ASSERT_TRUE(util::WriteFile(dir.path() / "fakefrpc.script", "print x\n"));  // no program
  ASSERT_TRUE(util::WriteFile(dir.path() / "zz_frpc_b", "#!/bin/sh\n"));
  ASSERT_TRUE(util::WriteFile(dir.path() / "frpc_0.54.0_linux_amd64", program));
  // With no file named exactly frpc, the scan takes the versioned name.
  EXPECT_EQ(findExe(dir.path().string()), (dir.path() / "frpc_0.54.0_linux_amd64").string());
  ASSERT_TRUE(util::WriteFile(dir.path() / "frpc", program));
  // Once a file named exactly frpc exists, it is preferred.
  EXPECT_EQ(findExe(dir.path().string()), (dir.path() / "frpc").string());
  // The name scan of the Windows table finds an upper-case extension.
  ASSERT_TRUE(util::WriteFile(dir.path() / "frpc_0.54.0_windows_amd64.EXE", ""));
  // Under the Windows table, an empty file is found by its name alone.
  EXPECT_EQ(findExe(dir.path().string(), WindowsPlatform()),
            (dir.path() / "frpc_0.54.0_windows_amd64.EXE").string());
}

TEST(FrpcFilesTest, FlatExtractionOfZipAndTarGz) {
  for (bool zip : {false, true}) {
    SCOPED_TRACE(zip ? "zip" : "tar.gz");
    testsupport::ScopedTempDir dir;
    fs::path archive = dir.path() / (zip ? "a.zip" : "a.tar.gz");
    // The entries include a folder record, a backslash path, a name repeated under another folder,
    // a name with two dots, a parent-escaping path and an absolute path.
    WriteArchive(archive,
                 {{"frp_0.61.1/", "", true},
                  {"frp_0.61.1/frpc", "program"},
                  {"frp_0.61.1\\frpc.toml", "first"},
                  {"other/frpc.toml", "second"},
                  {"frp_0.61.1/a..b", "dots"},
                  {"../../escape", "x"},
                  {"/abs/LICENSE", "l"}},
                 zip);
    fs::path out = dir.path() / "out";
    auto [names, st] = extractZipFlat(archive.string(), out.string());
    ASSERT_TRUE(st) << st.error().message();
    // Only last path elements are kept, so nothing lands outside the folder.
    EXPECT_EQ(names,
              (std::vector<std::string>{"frpc", "frpc.toml", "frpc.toml", "escape", "LICENSE"}));
    EXPECT_EQ(ReadAll(out / "frpc"), "program");
    // The later frpc.toml, from other/, overwrites the first.
    EXPECT_EQ(ReadAll(out / "frpc.toml"), "second");
    // Only frpc is made executable.
    EXPECT_TRUE(Executable(out / "frpc"));
    EXPECT_FALSE(Executable(out / "frpc.toml"));
    // a..b is neither listed nor written.
    EXPECT_FALSE(fs::exists(out / "a..b"));
    EXPECT_EQ(ReadAll(out / "escape"), "x");
    EXPECT_EQ(ReadAll(out / "LICENSE"), "l");
  }
}

TEST(FrpcFilesTest, ExtractionErrorsAndTheVanishedProgram) {
  testsupport::ScopedTempDir dir;
  // A missing archive gives an error and no names.
  auto [names, st] = extractZipFlat((dir.path() / "missing.zip").string(), dir.path().string());
  EXPECT_FALSE(st);
  EXPECT_TRUE(names.empty());

  // The archive held frpc but the folder has none afterwards.
  auto gone = frpcAfterExtract(dir.path().string(), {"frpc"}, Error("other"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "解压出来的 frpc：frpc 不见了");
  EXPECT_TRUE(gone.error().Is(ErrFrpcMissing()));
  EXPECT_TRUE(frpcBlockedHint(gone.error(), "/x")
                  .starts_with("frpc 不见了：多半是文件被删掉了，或者没了执行权限"));
  EXPECT_TRUE(frpcBlockedHint(gone.error(), "/x").ends_with("frpc 在这个文件夹：/x"));
  // When frpc is not among the names, the passed error comes back unchanged.
  auto none = frpcAfterExtract(dir.path().string(), {"readme"}, Error("other"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "other");
  // frpcBlockedHint is empty for any error other than ErrFrpcMissing.
  EXPECT_EQ(frpcBlockedHint(Error("x"), "/x"), "");
  // frpcGoneHint gives its hint for a path that does not exist and nothing for an existing folder.
  EXPECT_TRUE(frpcGoneHint((dir.path() / "missing.zip").string()).starts_with("frpc 不见了："));
  EXPECT_EQ(frpcGoneHint(dir.path().string()), "");
  // A program that lost its permission to run cannot be run either.
  const fs::path exe = dir.path() / "frpc";
  ASSERT_TRUE(util::WriteFile(exe, "#!/bin/sh\n"));
  // owner_all includes the owner's execute bit, so the program counts as present; once execute is
  // dropped, the hint comes back.
  fs::permissions(exe, fs::perms::owner_all);
  EXPECT_EQ(frpcGoneHint(exe.string()), "");
  fs::permissions(exe, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(frpcGoneHint(exe.string()).starts_with("frpc 不见了："))
      << frpcGoneHint(exe.string());
}

TEST(ProviderTextTest, TomlEscape) {
  EXPECT_EQ(tomlEscape("a\"\xC3\xA9"), "\\u0061\\u0022\\u00E9");
  EXPECT_EQ(tomlEscape("\xF0\x9F\x98\x80"), "\\U0001F600");
  EXPECT_EQ(tomlEscape("\xFF"), "\\uFFFD");
  EXPECT_EQ(tomlEscape(""), "");
}

TEST(ProviderTextTest, OpenFrpSources) {
  std::string full;
  std::vector<OpenFrpSource> sources;
  ASSERT_TRUE(readOpenFrpMeta(
      R"({"data":{"latest":"x","latest_full":" /OF_0.61.1_1/ ","latest_ver":"y","source":[
         {"label":"a","value":"https://a.example/dl/ "},{"label":"b","value":"http://plain.example"},
         {"label":"c","value":5},{"label":"d","value":"  "},"junk",{"value":"HTTPS://B.example"}]}})",
      &full, &sources));
  // latest_full is trimmed of spaces and slashes. Only string source values starting with https,
  // in any case, yield URLs: each is trimmed and joined to the version with a single slash, then
  // the platform's archive name. Numbers, blanks, plain http and non-objects are left out, and a
  // label is optional.
  auto urls = openfrpFrpcURLs(full, sources);
  ASSERT_TRUE(urls);
  const std::string file = ThisPlatform().openfrp_archive;
  EXPECT_EQ(*urls, (std::vector<std::string>{"https://a.example/dl/OF_0.61.1_1/" + file,
                                             "HTTPS://B.example/OF_0.61.1_1/" + file}));
  // An empty version, or sources with no https URL, give the same error.
  EXPECT_EQ(openfrpFrpcURLs("", sources).error().message(), "OpenFrp 客户端源信息为空");
  EXPECT_EQ(openfrpFrpcURLs("v", {{"a", "http://only.plain"}}).error().message(),
            "OpenFrp 客户端源信息为空");
  std::string f2;
  std::vector<OpenFrpSource> s2;
  // Valid JSON of another shape reads without error; only a parse failure returns false.
  EXPECT_TRUE(readOpenFrpMeta("[1]", &f2, &s2));
  EXPECT_FALSE(readOpenFrpMeta("{", &f2, &s2));
}

// Downloads through the local fakes: the frp release behind the two proxies, and the
// OpenFrp API with its sources over TLS.
class DownloadTest : public TunnelTest {
 protected:
  // A tar.gz holding the fake frpc in a versioned folder, with noise to pass the floor.
  std::string FrpArchive(const std::string& top) {
    fs::path p = dir_.path() / "built.tar.gz";
    WriteArchive(p, {{top + "/", "", true},
                     {top + "/frpc", ReadAll(th::testing::FakeFrpc())},
                     {top + "/frpc.toml", "serverAddr = \"127.0.0.1\"\n"},
                     {top + "/noise", Noise(1100 * 1024)}});
    return ReadAll(p);
  }
  // Writes fakefrpc.script into the provider's runtime folder, creating the folder first.
  void Script(const std::string& provider, const std::string& script) {
    fs::create_directories(RuntimeDir(provider));
    ASSERT_TRUE(util::WriteFile(RuntimeDir(provider) / "fakefrpc.script", script));
  }
};

TEST_F(DownloadTest, CustomFrpcIsDownloadedOnlyWithTheBuiltInDigest) {
  FakeHttp fake;
  // The archive name is the platform's pattern filled with kFrpVersion.
  const std::string name = fmt::format(fmt::runtime(ThisPlatform().frp_archive), kFrpVersion);
  const std::string body = FrpArchive("frp_0.61.1_linux_amd64");
  const std::string release = fake.URL("/rel");
  // Only the release path serves the archive.
  fake.Serve("/rel/v0.61.1/" + name, body);
  Options o = BaseOptions();
  o.endpoints.frp_releases = release;
  o.endpoints.gh_proxy1 = fake.URL("/p1/");
  o.endpoints.gh_proxy2 = fake.URL("/p2/");
  o.custom_sha256 = std::string(64, '0');  // not this archive's digest
  Script("custom", "print start proxy success\nwait\n");
  Manager& bad = Make(o);
  ASSERT_TRUE(bad.Add(Custom()));
  auto s = bad.Start("tun1");
  // The downloaded archive fails the digest, so the start fails with the hint to place frpc by
  // hand in the runtime folder, and no frpc is left there.
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("下载 frp 客户端失败（可手动将 frpc 放入 " +
                                              RuntimeDir("custom").string() + "）: "))
      << s.error().message();
  EXPECT_EQ(findExe(RuntimeDir("custom").string()), "");
  // The proxies first, then the release itself.
  auto reqs = fake.Requests();
  ASSERT_GE(reqs.size(), 3u);
  // Each proxy URL is its prefix followed by the whole release URL.
  EXPECT_EQ(reqs[0].target, "/p1/" + release + "/v0.61.1/" + name);
  EXPECT_EQ(reqs[1].target, "/p2/" + release + "/v0.61.1/" + name);
  EXPECT_EQ(reqs[2].target, "/rel/v0.61.1/" + name);

  o.custom_sha256 = util::HashHex(util::Digest::kSHA256, body);
  // A new manager with the archive's real digest downloads, unpacks and starts; frpc becomes
  // executable, and frpc.toml from the archive sits beside it.
  Manager& good = Make(o);
  ASSERT_TRUE(good.Start("tun1"));
  EXPECT_TRUE(ConsoleHas("tun1", "[Tarnhold] 下载标准版 frp 客户端 ..."));
  ASSERT_TRUE(Eventually([&] { return StatusOf("tun1").Online; }));
  EXPECT_TRUE(Executable(RuntimeDir("custom") / "frpc"));
  EXPECT_TRUE(fs::exists(RuntimeDir("custom") / "frpc.toml"));
}

TEST_F(DownloadTest, OpenFrpFrpcFromItsHttpsSourcesWithTheDigestRecorded) {
  FakeHttp api(FakeHttp::kTLS);
  const std::string file = ThisPlatform().openfrp_archive;
  const std::string body = FrpArchive("OF_1");
  // The first source is plain http and the second is the fake's own https /dl path, so the
  // download can only come from the second.
  api.Serve("/commonQuery/get",
            R"({"data":{"latest_full":"/OF_1/","source":[{"label":"p","value":"http://127.0.0.1:9/x"},)"
            R"({"label":"s","value":")" + api.URL("/dl") + R"(/"}]}})",
            "application/json");
  api.Serve("/dl/OF_1/" + file, body);
  Options o = BaseOptions();
  o.endpoints.openfrp_api = api.base();
  // The client trusts the fake's CA file, so TLS to it succeeds.
  o.client = std::make_shared<dl::Client>(dl::ClientOptions{.ca_file = api.ca_file()});
  Script("openfrp", "print [I] start proxy success, remote frp.example.com:20001\nwait\n");
  Manager& m = Make(o);
  ASSERT_TRUE(m.Add(Tunnel{.Provider = "openfrp", .Name = "o", .Credential = "k", .ProxyID = "1"}));
  ASSERT_TRUE(m.Start("tun1"));
  ASSERT_TRUE(Eventually([&] { return StatusOf("tun1").Online; }));
  ASSERT_TRUE(Eventually([&] { return ConsoleHas("tun1", "✔"); }));
  EXPECT_EQ(StatusOf("tun1").T.PublicAddr, "frp.example.com:20001");
  EXPECT_TRUE(ConsoleHas("tun1", "[Tarnhold] 下载 OpenFrp 定制版 frpc ..."));
  // The archive is cached under the data root, next to a .sha256 file holding its digest.
  fs::path cached = dir_.path() / "cache" / "frpc" / ThisPlatform().openfrp_cache;
  EXPECT_EQ(util::TrimSpace(ReadAll(cached.string() + ".sha256")),
            util::HashHex(util::Digest::kSHA256, body));
  EXPECT_EQ(api.Count("", "/dl/OF_1/" + file), 1u);
  ASSERT_TRUE(m.Stop("tun1"));
  ASSERT_TRUE(Eventually([&] { return Stopped("tun1"); }));

  // The program went missing: the cached archive is used again while it matches.
  fs::remove(RuntimeDir("openfrp") / "frpc");
  // With frpc removed, the next start unpacks the cached archive again, and the download count
  // stays at 1.
  ASSERT_TRUE(m.Start("tun1"));
  EXPECT_EQ(api.Count("", "/dl/OF_1/" + file), 1u);
  ASSERT_TRUE(m.Stop("tun1"));
  ASSERT_TRUE(Eventually([&] { return Stopped("tun1"); }));
  // A changed cached archive is downloaded again.
  fs::remove(RuntimeDir("openfrp") / "frpc");
  // Overwriting the cache with 2 MiB of noise makes it differ from its recorded digest, so a
  // second download follows.
  ASSERT_TRUE(util::WriteFile(cached, Noise(2 << 20)));
  ASSERT_TRUE(m.Start("tun1"));
  EXPECT_EQ(api.Count("", "/dl/OF_1/" + file), 2u);
}

TEST_F(DownloadTest, OpenFrpApiFailure) {
  FakeHttp api(FakeHttp::kTLS);
  // The version query answers with status 500.
  api.Status("/commonQuery/get", 500);
  Options o = BaseOptions();
  o.endpoints.openfrp_api = api.base();
  o.client = std::make_shared<dl::Client>(dl::ClientOptions{.ca_file = api.ca_file()});
  Manager& m = Make(o);
  ASSERT_TRUE(m.Add(Tunnel{.Provider = "openfrp", .Name = "o", .Credential = "k", .ProxyID = "1"}));
  auto s = m.Start("tun1");
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("获取 OpenFrp 客户端版本失败: ")) << s.error().message();
  // The tunnel's LastError carries the same cause under a start-failed prefix.
  EXPECT_TRUE(StatusOf("tun1").LastError.starts_with("启动失败：获取 OpenFrp 客户端版本失败"));
}

TEST_F(DownloadTest, StopDuringASlowDownloadCancelsTheStart) {
  FakeHttp fake;
  const std::string name = fmt::format(fmt::runtime(ThisPlatform().frp_archive), kFrpVersion);
  // The release path stalls for 30 seconds, long enough for the test to act mid-download.
  fake.Stall("/rel/v0.61.1/" + name, std::chrono::seconds(30));
  Options o = BaseOptions();
  o.endpoints.frp_releases = fake.URL("/rel");
  o.endpoints.gh_proxy1 = fake.URL("/p1/");
  o.endpoints.gh_proxy2 = fake.URL("/p2/");
  o.custom_sha256 = std::string(64, 'a');
  Manager& m = Make(o);
  ASSERT_TRUE(m.Add(Custom()));
  th::Status result;
  // Start blocks in the download, so it runs on its own thread while the test inspects the tunnel.
  std::thread starter([&] { result = m.Start("tun1"); });
  // One request on the release path shows the download is under way.
  ASSERT_TRUE(Eventually([&] { return fake.Count("", "/rel/v0.61.1/" + name) == 1; }));
  EXPECT_FALSE(StatusOf("tun1").Running);  // starting lists as not running
  // While the tunnel is starting, delete is refused and a second start is reported as already
  // running.
  EXPECT_EQ(m.Delete("tun1").error().message(), "请先停止隧道再删除");
  EXPECT_EQ(m.Start("tun1").error().message(), "隧道已在运行");
  // Stop ends the stalled start: Start returns the not-completed error, the console's last line
  // says the tunnel stopped, no LastError is kept, and delete then works.
  ASSERT_TRUE(m.Stop("tun1"));
  starter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "隧道已停止，启动没有完成");
  EXPECT_EQ(LastLine("tun1"), "[Tarnhold] 隧道已停止");
  EXPECT_EQ(StatusOf("tun1").LastError, "");
  EXPECT_FALSE(StatusOf("tun1").Running);
  EXPECT_TRUE(m.Delete("tun1"));
}

}  // namespace
}  // namespace th::tunnel::testing
