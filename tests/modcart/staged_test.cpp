// Uploaded jars: staging, duplicates, limits, removal and copying into a server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "modcart/file_moves.h"
#include "modcart_fixture.h"
#include "modinfo/jar_writer.h"
#include "util/crypto.h"
#include "util/files.h"

namespace th::modcart {
namespace {

namespace fs = std::filesystem;

using testing::ServiceTest;
using StagedTest = ServiceTest;

// Writes at an offset without moving the file position, so the ranges between writes stay holes; a
// short write fails the test.
void Pwrite(int fd, const std::string& data, off_t at) {
  ASSERT_EQ(::pwrite(fd, data.data(), data.size(), at), static_cast<ssize_t>(data.size()));
}

// Encodes the low `bytes` bytes of v, least significant first: Le(0x0102, 2) gives 0x02 and then
// 0x01, and higher bits are dropped.
std::string Le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// A stored zip of exactly `total` bytes whose one entry is a hole of zeros, so that the
// file takes almost no disk. Its checksum is not right, which opening does not check.
void WriteSparseJar(const fs::path& path, uint64_t total) {
  const std::string name = "filler.bin";
  // The local header string is 30 bytes plus the name, the central record 46 plus the name, and
  // the end record 22. With the 10-byte name, data = total - 118; for example a total of 1000
  // leaves 882 bytes of entry data.
  const uint64_t data = total - (30 + name.size()) - (46 + name.size()) - 22;
  std::string local = Le(0x04034b50, 4) + Le(20, 2) + Le(0, 2) + Le(0, 2) + Le(0, 2) + Le(0x21, 2) +
                      Le(0, 4) + Le(data, 4) + Le(data, 4) + Le(name.size(), 2) + Le(0, 2) + name;
  std::string central = Le(0x02014b50, 4) + Le(20, 2) + Le(20, 2) + Le(0, 2) + Le(0, 2) + Le(0, 2) +
                        Le(0x21, 2) + Le(0, 4) + Le(data, 4) + Le(data, 4) + Le(name.size(), 2) +
                        Le(0, 2) + Le(0, 2) + Le(0, 2) + Le(0, 2) + Le(0, 4) + Le(0, 4) + name;
  // The central record starts right after the entry's data. Only the headers are written, so the
  // data range stays an unwritten hole.
  const uint64_t cd_at = local.size() + data;
  std::string end = Le(0x06054b50, 4) + Le(0, 2) + Le(0, 2) + Le(1, 2) + Le(1, 2) +
                    Le(central.size(), 4) + Le(cd_at, 4) + Le(0, 2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  Pwrite(fd, local, 0);
  Pwrite(fd, central, static_cast<off_t>(cd_at));
  Pwrite(fd, end, static_cast<off_t>(cd_at + central.size()));
  ::close(fd);
  // The end record's last byte lands exactly at total: 40 + data + 56 + 22 = total.
  ASSERT_EQ(fs::file_size(path), total);
}

TEST_F(StagedTest, StagesAnUploadUnderItsHashAndReadsItsMetadata) {
  const std::string up = Upload("sodium-extra");
  // The hash is taken before AddLocal, because AddLocal moves the upload away.
  const std::string sha1 = *util::FileHashHex(util::Digest::kSHA1, up);
  auto got = svc_->AddLocal("", up, "Sodium Extra.jar");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(got->duplicate);
  const LocalFile& f = got->file;
  EXPECT_EQ(f.SHA1, sha1);
  EXPECT_EQ(f.FileName, "Sodium Extra.jar");
  // Size is the byte count of the staged copy.
  EXPECT_EQ(f.Size, static_cast<int64_t>(fs::file_size(svc_->stagedPath("", sha1))));
  EXPECT_EQ(f.Title, "sodium-extra mod");
  EXPECT_EQ(f.ModID, "sodium-extra");
  EXPECT_EQ(f.Version, "1.0.0");
  EXPECT_EQ(f.Loader, "fabric");
  // An empty owner is recorded as an empty inst, even though the jar is stored under the draft
  // bucket.
  EXPECT_EQ(f.inst, "");
  EXPECT_EQ(f.AddedAt, clock_.Now());
  EXPECT_FALSE(fs::exists(up));  // moved, not copied
  EXPECT_EQ(svc_->stagedPath("", sha1), (dir_ / "local" / "draft" / (sha1 + ".jar")).string());
  // readStaged reads the jar's metadata back from the staged copy.
  EXPECT_EQ(svc_->readStaged(f).ID, "sodium-extra");
  EXPECT_EQ(svc_->Locals(""), std::vector<LocalFile>{f});
}

TEST_F(StagedTest, AJarWithoutMetadataIsStillTaken) {
  fs::path up = tmp_.path() / "plain.upload";
  modinfo::testing::WriteJar(up, {{.name = "a.txt", .data = "\x01\x02 hello"}});
  auto got = svc_->AddLocal("s1", up.string(), "Plain.jar");
  ASSERT_TRUE(got) << got.error().message();
  // With no loader metadata, the loader is "unknown" and the title falls back to the given file
  // name.
  EXPECT_EQ(got->file.Loader, "unknown");
  EXPECT_EQ(got->file.Title, "Plain.jar");
  EXPECT_EQ(got->file.inst, "s1");
}

TEST_F(StagedTest, TheSameContentTwiceIsOneEntry) {
  std::string first = Upload("m", "same bytes");
  fs::path second = tmp_.path() / "again.upload";
  fs::copy_file(first, second);
  auto a = svc_->AddLocal("s1", first, "m.jar");
  ASSERT_TRUE(a);
  auto b = svc_->AddLocal("s1", second.string(), "Other Name.jar");
  ASSERT_TRUE(b) << b.error().message();
  // The same content under another name counts as a duplicate, and the first entry is returned
  // unchanged, original name included.
  EXPECT_TRUE(b->duplicate);
  EXPECT_EQ(b->file, a->file);
  EXPECT_TRUE(fs::exists(second));  // left to the caller
  EXPECT_EQ(svc_->Locals("s1").size(), 1u);
  // Another owner keeps its own copy.
  auto c = svc_->AddLocal("s2", second.string(), "m.jar");
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->duplicate);
}

TEST_F(StagedTest, OtherContentUnderATakenNameIsRefused) {
  ASSERT_TRUE(svc_->AddLocal("s1", Upload("one"), "Mod.jar"));
  const std::string up = Upload("two");
  // File names compare without regard to case, so mod.JAR collides with Mod.jar, and the refusal
  // quotes the stored name.
  auto refused = svc_->AddLocal("s1", up, "mod.JAR");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 409);
  EXPECT_EQ(refused.error().message(),
            "清单里已经有一个叫「Mod.jar」的文件，内容和这个不一样。想换成这一份，"
            "先把清单里那个移除，再添加一次");
  // On refusal the upload is left in place for the caller.
  EXPECT_TRUE(fs::exists(up));
  EXPECT_EQ(svc_->Locals("s1").size(), 1u);
}

TEST_F(StagedTest, FiftyEntriesAreTheMost) {
  for (int i = 0; i < 48; ++i) {
    ASSERT_TRUE(
        svc_->AddLocal("s1", Upload("m" + std::to_string(i)), "m" + std::to_string(i) + ".jar"));
  }
  // 48 uploads plus 2 cart items reach the shared 50-entry limit.
  ASSERT_TRUE(svc_->Add({}, "s1", {"sodium", "lithium"}));
  auto refused = svc_->AddLocal("s1", Upload("last"), "last.jar");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 400);
  EXPECT_EQ(refused.error().message(), "待装清单最多放 50 项，现在已经有 50 项");
  // Exactly 48 jars are staged; the refused upload left nothing behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(svc_->stagedDir("s1")), fs::directory_iterator()),
            48);
}

TEST_F(StagedTest, UploadsThatAreNoJarAreRefused) {
  fs::path empty = tmp_.path() / "empty.upload";
  ASSERT_TRUE(util::WriteFile(empty, ""));
  fs::path text = tmp_.path() / "text.upload";
  ASSERT_TRUE(util::WriteFile(text, "<html>not found</html>"));
  fs::path folder = tmp_.path() / "folder.upload";
  fs::create_directory(folder);
  fs::path link = tmp_.path() / "link.upload";
  fs::create_symlink(Upload("real"), link);
  struct Case {
    fs::path path;
    std::string name;
    int code;
    std::string message;
  };
  // A missing path, a folder and a symlink all read as not received, so links are not followed.
  // The same text under run.bat gets the extension message rather than the cannot-open message,
  // which shows the name is checked before the content.
  const Case cases[] = {
      {tmp_.path() / "missing", "a.jar", 400, "没有收到「a.jar」这个文件，再添加一次"},
      {folder, "a.jar", 400, "没有收到「a.jar」这个文件，再添加一次"},
      {link, "a.jar", 400, "没有收到「a.jar」这个文件，再添加一次"},
      {empty, "a.jar", 400, "「a.jar」是空文件（可能没下载完整），换一份再添加"},
      {text, "a.jar", 400,
       "「a.jar」打不开：它不是一个完整的 jar 文件（可能没下载完整，或者其实是别的格式）。"
       "重新下载一份再添加"},
      {text, "run.bat", 400, "只能添加 .jar 文件：run.bat"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = svc_->AddLocal("s1", c.path.string(), c.name);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
  EXPECT_TRUE(svc_->Locals("s1").empty());
  // No refused upload created even the staging root.
  EXPECT_FALSE(fs::exists(dir_ / "local"));
}

TEST_F(StagedTest, TwoHundredFiftySixMiBAreTheMost) {
  fs::path exact = tmp_.path() / "exact.upload";
  // An upload of exactly the limit is accepted, and the sparse jar keeps its disk use tiny.
  WriteSparseJar(exact, kMaxUpload);
  auto got = svc_->AddLocal("s1", exact.string(), "big.jar");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->file.Size, kMaxUpload);

  fs::path over = tmp_.path() / "over.upload";
  int fd = ::open(over.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // One byte over, made with ftruncate so no content is needed. The result is 413 rather than a
  // cannot-open error, so the size is checked before the jar is opened.
  ASSERT_EQ(::ftruncate(fd, kMaxUpload + 1), 0);
  ::close(fd);
  auto refused = svc_->AddLocal("s1", over.string(), "bigger.jar");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 413);
  EXPECT_EQ(refused.error().message(),
            "「bigger.jar」超过了 256 MB 的上限，放不进清单。可以等服务器建好以后，"
            "自己把它拷进服务器的文件夹");
}

TEST_F(StagedTest, RemovingDeletesTheStagedCopyOnlyForTheExactHash) {
  auto a = svc_->AddLocal("s1", Upload("a"), "a.jar");
  auto b = svc_->AddLocal("s1", Upload("b"), "b.jar");
  ASSERT_TRUE(a && b);
  const std::string staged = svc_->stagedPath("s1", a->file.SHA1);
  std::string upper = a->file.SHA1;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));
  // An uppercase hash matches nothing, so both entries stay and the staged file is kept.
  auto same = svc_->RemoveLocal("s1", upper);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 2u);
  EXPECT_TRUE(fs::exists(staged));

  // The exact hash removes the entry and deletes its staged jar.
  auto left = svc_->RemoveLocal("s1", a->file.SHA1);
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].inst, "s1");
  EXPECT_FALSE(fs::exists(staged));
  ASSERT_TRUE(svc_->DropLocal(b->file));
  EXPECT_TRUE(svc_->Locals("s1").empty());
  // With no uploads left, the saved file has no locals key.
  EXPECT_EQ(util::ReadFile(dir_ / "cart.json").value_or("").find("locals"), std::string::npos);
}

TEST_F(StagedTest, ClearAllDropsEverythingOfTheOwner) {
  ASSERT_TRUE(svc_->Add({}, "s1", {"sodium"}));
  ASSERT_TRUE(svc_->AddLocal("s1", Upload("a"), "a.jar"));
  ASSERT_TRUE(svc_->AddLocal("s2", Upload("b"), "b.jar"));
  ASSERT_TRUE(svc_->ClearAll("s1"));
  EXPECT_TRUE(svc_->List("s1").empty());
  EXPECT_TRUE(svc_->Locals("s1").empty());
  EXPECT_FALSE(fs::exists(svc_->stagedDir("s1")));
  EXPECT_EQ(svc_->Locals("s2").size(), 1u);

  // An owner without entries still loses its staging folder.
  fs::create_directories(svc_->stagedDir("s3"));
  // ClearAll removes the staging folder even of an owner whose cart is empty.
  ASSERT_TRUE(svc_->ClearAll("s3"));
  EXPECT_FALSE(fs::exists(svc_->stagedDir("s3")));
}

TEST_F(StagedTest, ClearAllKeepsEverythingWhenTheFileCannotBeSaved) {
  ASSERT_TRUE(svc_->AddLocal("s1", Upload("a"), "a.jar"));
  fs::remove(dir_ / "cart.json");
  fs::create_directories(dir_ / "cart.json" / "x");
  // The save is blocked by a directory in the way, so neither the entry nor its staging folder is
  // removed.
  Status s = svc_->ClearAll("s1");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), 500);
  EXPECT_EQ(svc_->Locals("s1").size(), 1u);
  EXPECT_TRUE(fs::exists(svc_->stagedDir("s1")));
}

TEST_F(StagedTest, AFailedSaveLeavesNoStagedCopy) {
  // The cart file is blocked before the upload, so the save fails. The staging folder exists
  // afterwards but holds no jar.
  fs::create_directories(dir_ / "cart.json" / "x");
  auto got = svc_->AddLocal("s1", Upload("a"), "a.jar");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "保存待装清单失败：Is a directory");
  EXPECT_TRUE(fs::is_empty(svc_->stagedDir("s1")));
}

class InstallTest : public StagedTest {
 protected:
  // Stages one upload for s1 under the name My Mod.jar; mods_ is a server folder that does not
  // exist yet.
  LocalFile Staged(const std::string& id) {
    auto got = svc_->AddLocal("s1", Upload(id), "My Mod.jar");
    EXPECT_TRUE(got) << got.error().message();
    return got->file;
  }
  fs::path mods_ = tmp_.path() / "server" / "mods";
};

TEST_F(InstallTest, CopiesIntoTheServerAndNeverOverwrites) {
  const LocalFile f = Staged("mine");
  // Install creates the missing mods folder and copies the jar under the entry's FileName.
  auto copied = svc_->InstallLocal(mods_.string(), f);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(*copied, "copied");
  EXPECT_EQ(*util::FileHashHex(util::Digest::kSHA1, (mods_ / "My Mod.jar").string()), f.SHA1);
  EXPECT_TRUE(fs::exists(svc_->stagedPath("s1", f.SHA1)));  // the staged copy stays
  // A second install finds an identical file and reports "same" without copying.
  EXPECT_EQ(*svc_->InstallLocal(mods_.string(), f), "same");

  ASSERT_TRUE(util::WriteFile(mods_ / "My Mod.jar", "the user's own file"));
  // A different file under that name is left as it is and reported as "differs".
  auto differs = svc_->InstallLocal(mods_.string(), f);
  ASSERT_TRUE(differs);
  EXPECT_EQ(*differs, "differs");
  EXPECT_EQ(util::ReadFile(mods_ / "My Mod.jar").value_or(""), "the user's own file");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mods_)) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"My Mod.jar"});  // no temporary copy left
}

TEST_F(InstallTest, ALinkOrFolderInTheWayCountsAsDifferent) {
  const LocalFile f = Staged("mine");
  fs::create_directories(mods_);
  // A symlink that points at the very staged jar still counts as different, so links in mods are
  // not followed.
  fs::create_symlink(svc_->stagedPath("s1", f.SHA1), mods_ / "My Mod.jar");
  EXPECT_EQ(*svc_->InstallLocal(mods_.string(), f), "differs");
  fs::remove(mods_ / "My Mod.jar");
  fs::create_directory(mods_ / "My Mod.jar");
  EXPECT_EQ(*svc_->InstallLocal(mods_.string(), f), "differs");
}

TEST_F(InstallTest, RefusesDamagedEntriesAndMissingOrChangedCopies) {
  const LocalFile f = Staged("mine");
  LocalFile bad = f;
  bad.SHA1 = "../../x";
  // A SHA1 that is not a plain hash is refused as a damaged entry with 500.
  auto damaged = svc_->InstallLocal(mods_.string(), bad);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code(), 500);
  EXPECT_EQ(damaged.error().message(), "「My Mod.jar」的登记信息不对，从清单里移除后重新添加");

  LocalFile badName = f;
  badName.FileName = "../evil.jar";
  // A file name with a path part is refused with 400.
  EXPECT_EQ(svc_->InstallLocal(mods_.string(), badName).error().code(), 400);

  ASSERT_TRUE(util::WriteFile(svc_->stagedPath("s1", f.SHA1), "tampered"));
  // The staged bytes are hashed again at install, so a changed copy is refused and nothing lands
  // in mods.
  auto changed = svc_->InstallLocal(mods_.string(), f);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(),
            "暂存的「My Mod.jar」内容变了（和添加时不一样），没有装。从清单里移除后重新添加");
  EXPECT_TRUE(fs::is_empty(mods_));

  fs::remove(svc_->stagedPath("s1", f.SHA1));
  // A missing staged copy gives 404.
  auto missing = svc_->InstallLocal(mods_.string(), f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), 404);
  EXPECT_EQ(missing.error().message(), "暂存的「My Mod.jar」找不到了，重新添加一次");
}

TEST_F(InstallTest, ATargetThatCannotBeLookedAtIsNamedByItsFolder) {
  const LocalFile f = Staged("mine");
  // A plain file where the server folder should be makes the lookup fail with ENOTDIR. The message
  // names only mods and the file.
  ASSERT_TRUE(util::WriteFile(tmp_.path() / "server", "a file where the folder goes"));
  auto got = svc_->InstallLocal(mods_.string(), f);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), 500);
  EXPECT_EQ(got.error().message(),
            "看不了 mods 里有没有叫「My Mod.jar」的文件，没有装：Not a directory");
}

TEST_F(InstallTest, AFolderThatCannotBeMadeIsNamedByItsLastElement) {
  const LocalFile f = Staged("mine");
  // The server folder is a link to nowhere: looking finds nothing, making the folder fails.
  fs::create_symlink(tmp_.path() / "gone" / "server", tmp_.path() / "server");
  auto got = svc_->InstallLocal(mods_.string(), f);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), 500);
  EXPECT_TRUE(got.error().message().starts_with("创建 mods 文件夹失败：")) << got.error().message();
  // The message carries no part of the temporary path.
  EXPECT_EQ(got.error().message().find(tmp_.str()), std::string::npos);
}

TEST(PlaceNoReplace, KeepsAFileThatAppearedFirst) {
  testsupport::ScopedTempDir tmp;
  const std::string from = tmp.str() + "/from", to = tmp.str() + "/to";
  ASSERT_TRUE(util::WriteFile(from, "new"));
  ASSERT_TRUE(util::WriteFile(to, "there first"));
  // When the target exists, the call reports true and leaves both files untouched.
  auto existed = placeNoReplace(from, to);
  ASSERT_TRUE(existed);
  EXPECT_TRUE(*existed);
  EXPECT_EQ(util::ReadFile(to).value_or(""), "there first");
  EXPECT_EQ(util::ReadFile(from).value_or(""), "new");

  fs::remove(to);
  // When the target is free, the call reports false and moves from into place.
  existed = placeNoReplace(from, to);
  ASSERT_TRUE(existed);
  EXPECT_FALSE(*existed);
  EXPECT_EQ(util::ReadFile(to).value_or(""), "new");
  EXPECT_FALSE(fs::exists(from));
}

TEST(CopyFile, ReturnsTheHashAndNeverWritesOverAFile) {
  testsupport::ScopedTempDir tmp;
  const std::string from = tmp.str() + "/from", to = tmp.str() + "/to";
  ASSERT_TRUE(util::WriteFile(from, "abc"));
  // copyFile returns the hex digest of the bytes it copied.
  auto sum = copyFile(from, to);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, "a9993e364706816aba3e25717850c26c9cd0d89d");
  // A second copy to the same target fails with EEXIST instead of overwriting it.
  auto again = copyFile(from, to);
  ASSERT_FALSE(again);
  EXPECT_EQ(noPath(again.error()).message(), "File exists");
}

}  // namespace
}  // namespace th::modcart
