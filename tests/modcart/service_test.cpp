// The cart service: adding through Modrinth, removing, clearing, saving, start-up,
// fingerprints and install marks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <utility>

#include "modcart_fixture.h"
#include "support/eventually.h"
#include "util/files.h"

namespace th::modcart {
namespace {

namespace fs = std::filesystem;

using testing::ServiceTest;

// Reduces items to their project ids, so tests can compare cart order and membership without
// fields such as AddedAt.
std::vector<std::string> ProjectIDs(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.ProjectID);
  return out;
}

// Returns the file's inode number, or 0 when stat fails. A save replaces cart.json by renaming a
// temporary file over it, so an unchanged inode shows that no save happened in between.
ino_t Inode(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The contents of the damaged cart files set aside in `dir`, oldest name first.
std::vector<std::string> KeptBadFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("cart.json.bad")) names.push_back(name);
  }
  // "….bad-<time>" sorts before "….bad-<time>-2", "-3", …
  std::ranges::sort(names);
  std::vector<std::string> texts;
  // An unreadable file shows up as "?", so the comparison still fails visibly instead of the
  // helper throwing.
  for (const auto& name : names) texts.push_back(util::ReadFile(dir / name).value_or("?"));
  return texts;
}

using CartTest = ServiceTest;

TEST_F(CartTest, AddsAnIdAndASlugOfOneProjectOnceAndSkipsTheUnknown) {
  auto got = svc_->Add({}, "s1", {" sodium ", "SODIUM", "AANobbMI", "nope", "sodium"});
  ASSERT_TRUE(got) << got.error().message();
  // Four distinct ids were looked up, but three of them name the same project, so the cart gets
  // one item and only the unknown id is skipped.
  ASSERT_EQ(got->cart.size(), 1u);
  const Item& item = got->cart[0];
  EXPECT_EQ(item.ProjectID, "AANobbMI");
  EXPECT_EQ(item.Slug, "sodium");
  EXPECT_EQ(item.Title, "Sodium");
  EXPECT_EQ(item.Icon, "https://cdn.modrinth.com/data/AANobbMI/icon.png");
  EXPECT_EQ(item.Kind, "mod");
  EXPECT_EQ(item.License, "LicenseRef-Polyform-Shield-1.0.0");
  // AddedAt comes from the injected fake clock, which is why it can be compared for equality.
  EXPECT_EQ(item.AddedAt, clock_.Now());
  EXPECT_EQ(got->skipped,
            (std::vector<Skipped>{{.ProjectID = "nope", .Reason = "Modrinth 上找不到这个项目"}}));
  // One lookup, with the ids trimmed and exact duplicates dropped.
  EXPECT_EQ(modrinth_.projectRequests(),
            (std::vector<std::vector<std::string>>{{"sodium", "SODIUM", "AANobbMI", "nope"}}));
  EXPECT_EQ(svc_->List("s1"), got->cart);
  // Carts are kept per owner, so another owner's list stays empty.
  EXPECT_TRUE(svc_->List("other").empty());
}

TEST_F(CartTest, AddingWhatIsThereWritesNothing) {
  ASSERT_TRUE(svc_->Add({}, "s1", {"lithium"}));
  const ino_t before = Inode(dir_ / "cart.json");
  ASSERT_NE(before, 0u);
  // Adding by id a project that is already present returns the current cart, and the unchanged
  // inode shows the file was not rewritten.
  auto again = svc_->Add({}, "s1", {"gvQqBUqZ"});
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(ProjectIDs(again->cart), std::vector<std::string>{"gvQqBUqZ"});
  EXPECT_EQ(Inode(dir_ / "cart.json"), before);
}

TEST_F(CartTest, NothingAddedFailsWithEveryReason) {
  struct Case {
    std::vector<std::string> ids;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {{"nope", "gone"},
       404,
       "没有加入任何项目（nope：Modrinth 上找不到这个项目；gone：Modrinth 上找不到这个项目）"},
      {{"nope", "iris"},
       400,
       "没有加入任何项目（nope：Modrinth 上找不到这个项目；Iris Shaders："
       "只在客户端用的模组，装到服务器上没有用）"},
      {{"complementary-reimagined", "fabulously-optimized", "terralith-dp", "resource"},
       400,
       "没有加入任何项目（Complementary Shaders：这是光影，不是模组或插件；Fabulously Optimized："
       "这是整合包，不是模组或插件；Terralith：这是数据包，不是模组或插件；resource："
       "Modrinth 上找不到这个项目）"},
      {{"strange-thing"},
       400,
       "没有加入任何项目（mystery1：这是「minigame-map」类型的项目，不是模组或插件）"},
      {{" ", ""}, 400, "没有给要加入的项目"},
  };
  // When no id is added, Add returns an error and no partial result. The code is 404 when every id
  // is unknown and 400 once any id is refused for its kind or for client-only use. The message
  // lists each reason, naming the project by its title when there is one and by its id otherwise.
  // Ids that are all blank count as no ids at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto got = svc_->Add({}, "s1", c.ids);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.code);
    EXPECT_EQ(got.error().message(), c.message);
  }
  // None of the failed adds created the cart file.
  EXPECT_FALSE(fs::exists(dir_ / "cart.json"));
  // The refusal also carries the skipped rows as a SkippedDetail, so a caller can show titles
  // without parsing the message.
  auto err = svc_->Add({}, "s1", {"iris"}).error();
  ASSERT_NE(err.DetailOf<SkippedDetail>(), nullptr);
  EXPECT_EQ(err.DetailOf<SkippedDetail>()->skipped.at(0).Title, "Iris Shaders");
  EXPECT_EQ(kindName("resourcepack"), "资源包");
}

TEST_F(CartTest, FiftyOneIdsAreRefusedBeforeModrinthIsAsked) {
  std::vector<std::string> ids;
  for (int i = 0; i < 51; ++i) ids.push_back("id" + std::to_string(i));
  // 51 distinct ids are refused before any HTTP request is made.
  auto refused = svc_->Add({}, "s1", ids);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 400);
  EXPECT_EQ(refused.error().message(), "一次最多加 50 项");
  EXPECT_EQ(modrinth_.http.Count(""), 0u);

  ids[50] = " id0 ";  // 51 ids, two equal after trimming
  ids.push_back("lithium");
  ids.erase(ids.begin() + 1);
  ASSERT_EQ(ids.size(), 51u);
  // Trace: the list is id0, id2 to id49, " id0 " and lithium, 51 entries but 50 distinct once
  // trimmed. The limit is checked after trimming and dropping duplicates, so the call is accepted
  // and exactly 50 ids are sent.
  auto accepted = svc_->Add({}, "s1", ids);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(modrinth_.projectRequests().at(0).size(), 50u);
}

TEST_F(CartTest, AFullCartRefusesMoreAndSavesNothing) {
  CartMap carts;
  // 45 cart items plus the 5 uploads below reach the 50-entry limit that cart items and uploads
  // share.
  for (int i = 0; i < 45; ++i) {
    carts["s1"].push_back({.ProjectID = "p" + std::to_string(i), .Kind = "mod"});
  }
  LocalMap locals;
  for (int i = 0; i < 5; ++i) {
    // Each hash is 40 copies of one digit that differs for each i, so the five staged jar names
    // never collide.
    std::string sha1(40, '0' + i);
    fs::create_directories(dir_ / "local" / bucket("s1"));
    // The jars must really exist, because start-up drops any entry whose staged jar is missing
    // (see StartUpSweepsWhatTheFileNoLongerLists).
    ASSERT_TRUE(util::WriteFile(dir_ / "local" / bucket("s1") / (sha1 + ".jar"), "jar"));
    locals["s1"].push_back({.SHA1 = sha1, .FileName = "f" + std::to_string(i) + ".jar"});
  }
  ASSERT_TRUE(util::WriteFile(dir_ / "cart.json", encodeCartFile(carts, locals)));
  svc_ = Open();
  ASSERT_EQ(svc_->Locals("s1").size(), 5u);
  const ino_t before = Inode(dir_ / "cart.json");
  auto refused = svc_->Add({}, "s1", {"lithium"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), 400);
  EXPECT_EQ(refused.error().message(), "待装清单最多放 50 项，现在已经有 50 项");
  EXPECT_EQ(svc_->List("s1").size(), 45u);
  EXPECT_EQ(Inode(dir_ / "cart.json"), before);
}

TEST_F(CartTest, RemovesByIdOrExactSlugAndDropsAnEmptyCart) {
  ASSERT_TRUE(svc_->Add({}, "s1", {"sodium", "lithium", "luckperms"}));
  ASSERT_TRUE(svc_->Add({}, "s2", {"lithium"}));
  const ino_t before = Inode(dir_ / "cart.json");
  // Ids must match exactly and slugs must match as stored, so "LITHIUM" and " sodium" match
  // nothing. All three items stay and the file is not rewritten.
  auto same = svc_->RemoveMany("s1", {"LITHIUM", "unknown", " sodium"});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->size(), 3u);
  EXPECT_EQ(Inode(dir_ / "cart.json"), before);  // nothing dropped, nothing written

  auto left = svc_->RemoveMany("s1", {"lithium", "AANobbMI"});
  ASSERT_TRUE(left);
  EXPECT_EQ(ProjectIDs(*left), std::vector<std::string>{"Vebnzrzj"});
  // Removing the last item drops the owner's key from the file, and with no uploads the locals key
  // is absent too.
  auto empty = svc_->Remove("s1", "luckperms");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto file = util::ReadFile(dir_ / "cart.json");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->find("\"s1\""), std::string::npos) << *file;
  EXPECT_NE(file->find("\"s2\""), std::string::npos);
  EXPECT_EQ(file->find("\"locals\""), std::string::npos);
}

TEST_F(CartTest, ClearEmptiesOnlyTheCartAndAnEmptyCartIsNotWritten) {
  // Clearing an owner that has nothing creates no file.
  ASSERT_TRUE(svc_->Clear("s1"));
  EXPECT_FALSE(fs::exists(dir_ / "cart.json"));
  ASSERT_TRUE(svc_->Add({}, "s1", {"sodium"}));
  ASSERT_TRUE(svc_->AddLocal("s1", Upload("kept"), "Kept.jar"));
  ASSERT_TRUE(svc_->Clear("s1"));
  EXPECT_TRUE(svc_->List("s1").empty());
  // Clear leaves the owner's uploads in place; only ClearAll drops them.
  EXPECT_EQ(svc_->Locals("s1").size(), 1u);
  // A fresh service reading the saved file also sees the empty cart.
  EXPECT_TRUE(Open()->List("s1").empty());
}

TEST_F(CartTest, AFailedSaveChangesNeitherTheFileNorMemory) {
  ASSERT_TRUE(svc_->Add({}, "s1", {"sodium"}));
  // A folder in the way of the rename.
  fs::remove(dir_ / "cart.json");
  // With cart.json a non-empty directory the rename fails with EISDIR, and the message quotes only
  // that cause, not the path.
  fs::create_directories(dir_ / "cart.json" / "x");
  auto failed = svc_->Add({}, "s1", {"lithium"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code(), 500);
  EXPECT_EQ(failed.error().message(), "保存待装清单失败：Is a directory");
  // Memory keeps the state from before the failed save, so a change either reaches both memory and
  // file or neither.
  EXPECT_EQ(ProjectIDs(svc_->List("s1")), std::vector<std::string>{"AANobbMI"});
  auto removed = svc_->Remove("s1", "sodium");
  ASSERT_FALSE(removed);
  EXPECT_EQ(svc_->List("s1").size(), 1u);
  EXPECT_FALSE(svc_->ClearAll("s1"));
  EXPECT_EQ(svc_->List("s1").size(), 1u);
  // No temporary file from the failed atomic writes is left behind.
  for (const auto& e : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(util::IsAtomicTemp(e.path().filename().string())) << e.path();
  }
}

TEST_F(CartTest, AcceptanceCartsAndUploadsSurviveARestart) {
  auto added = svc_->Add({}, "s1", {"sodium", "SODIUM", "nope"});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->cart.size(), 1u);
  ASSERT_EQ(added->skipped.size(), 1u);
  EXPECT_EQ(added->skipped[0].ProjectID, "nope");

  auto local = svc_->AddLocal("", Upload("mymod"), "My Mod.jar");
  ASSERT_TRUE(local) << local.error().message();
  const std::string sha1 = local->file.SHA1;
  // An upload with an empty owner is staged under the draft bucket.
  EXPECT_TRUE(fs::is_regular_file(dir_ / "local" / "draft" / (sha1 + ".jar")));

  auto reopened = Open();
  EXPECT_EQ(reopened->List("s1"), svc_->List("s1"));
  ASSERT_EQ(reopened->Locals("").size(), 1u);
  EXPECT_EQ(reopened->Locals("")[0], local->file);

  // A file cut short by a crash: the next start is empty, keeps the bytes and the jar.
  auto text = util::ReadFile(dir_ / "cart.json");
  ASSERT_TRUE(text);
  // Keeping half the bytes simulates a write cut short. The next start is empty, keeps those bytes
  // under a .bad name, and leaves the staged jar alone.
  const std::string cut = text->substr(0, text->size() / 2);
  ASSERT_TRUE(util::WriteFile(dir_ / "cart.json", cut));
  auto afterCrash = Open();
  EXPECT_TRUE(afterCrash->List("s1").empty());
  EXPECT_TRUE(afterCrash->Locals("").empty());
  EXPECT_FALSE(fs::exists(dir_ / "cart.json"));
  EXPECT_EQ(KeptBadFiles(dir_), std::vector<std::string>{cut});
  EXPECT_TRUE(fs::is_regular_file(dir_ / "local" / "draft" / (sha1 + ".jar")));
}

TEST_F(CartTest, StartUpSetsAsideFilesWithoutCartsAndKeepsTheirJars) {
  ASSERT_TRUE(svc_->AddLocal("s1", Upload("a"), "a.jar"));
  const auto jar = svc_->stagedPath("s1", svc_->Locals("s1")[0].SHA1);
  // Each damaged file is kept beside the earlier ones (the first may be the only record
  // of the uploads), within one second of the clock too.
  std::vector<std::string> kept;
  // There are three kinds of damage: JSON without carts, text that is not JSON, and JSON of the
  // wrong shape. Each start must add a new .bad file next to the earlier ones rather than
  // overwrite them, even though the fake clock stands still.
  for (const char* text : {R"({"version": 1})", "{broken", "[1,2]"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(util::WriteFile(dir_ / "cart.json", text));
    auto s = Open();
    EXPECT_TRUE(s->Locals("s1").empty());
    kept.emplace_back(text);
    EXPECT_EQ(KeptBadFiles(dir_), kept);
    EXPECT_TRUE(fs::exists(jar));
  }
}

TEST_F(CartTest, StagedJarsStayWhileABadFileIsThere) {
  ASSERT_TRUE(svc_->AddLocal("s1", Upload("a"), "a.jar"));
  const auto jar = svc_->stagedPath("s1", svc_->Locals("s1")[0].SHA1);
  ASSERT_TRUE(util::WriteFile(dir_ / "cart.json", "{broken"));
  Open();
  ASSERT_EQ(KeptBadFiles(dir_).size(), 1u);
  // The next starts: no cart file, then a new one that does not list the jar.
  Open();
  // The jar survives while any .bad file exists, even after a later save that does not list it.
  EXPECT_TRUE(fs::exists(jar));
  auto s = Open();
  ASSERT_TRUE(s->AddLocal("s2", Upload("b"), "b.jar"));
  Open();
  EXPECT_TRUE(fs::exists(jar));
  // Once the user has dealt with the bad file, the jar it listed goes.
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (e.path().filename().string().starts_with("cart.json.bad")) fs::remove(e.path());
  }
  Open();
  // With every .bad file gone, the next start sweeps the jar that no cart entry lists.
  EXPECT_FALSE(fs::exists(jar));
}

TEST_F(CartTest, StartUpSweepsWhatTheFileNoLongerLists) {
  ASSERT_TRUE(svc_->AddLocal("s1", Upload("a"), "a.jar"));
  ASSERT_TRUE(svc_->AddLocal("s1", Upload("b"), "b.jar"));
  const auto files = svc_->Locals("s1");
  const fs::path root = dir_ / "local";
  // Litter the staging root with a stray file, a bucket for an owner the file does not know, an
  // unlisted jar in a known bucket, a subfolder, and a link named draft.
  ASSERT_TRUE(util::WriteFile(root / "stray.txt", "x"));
  fs::create_directories(root / bucket("gone"));
  ASSERT_TRUE(util::WriteFile(root / bucket("gone") / (std::string(40, 'c') + ".jar"), "x"));
  ASSERT_TRUE(util::WriteFile(root / bucket("s1") / (std::string(40, 'd') + ".jar"), "x"));
  fs::create_directories(root / bucket("s1") / "sub");
  fs::create_directory_symlink(root / bucket("s1"), root / "draft");
  // The second entry's jar vanished: the entry goes at the next start.
  fs::remove(svc_->stagedPath("s1", files[1].SHA1));
  // A temporary file left behind by an interrupted atomic write.
  ASSERT_TRUE(util::WriteFile(dir_ / "cart.json.tmp-00000000000000ab", "left by a crash"));

  auto s = Open();
  ASSERT_EQ(s->Locals("s1").size(), 1u);
  EXPECT_EQ(s->Locals("s1")[0].SHA1, files[0].SHA1);
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    left.push_back(fs::relative(e.path(), root).string());
  }
  // Only the known bucket and its one surviving jar remain. The stray file, the unknown bucket,
  // the unlisted jar, the subfolder and the link are all removed.
  EXPECT_EQ(left,
            (std::vector<std::string>{bucket("s1"), bucket("s1") + "/" + files[0].SHA1 + ".jar"}));
  EXPECT_FALSE(fs::exists(dir_ / "cart.json.tmp-00000000000000ab"));
}

TEST(Fingerprint, IgnoresOrderAndSeesEveryProject) {
  std::vector<Item> a = {{.ProjectID = "P1"}, {.ProjectID = "P2"}};
  std::vector<Item> b = {{.ProjectID = "P2"}, {.ProjectID = "P1"}};
  // The ids are combined without regard to order, so the same set in another order gives the same
  // fingerprint.
  EXPECT_EQ(Fingerprint(a), Fingerprint(b));
  // The fingerprint is cut to 16 characters.
  EXPECT_EQ(Fingerprint(a).size(), 16u);
  a.push_back({.ProjectID = "P3"});
  EXPECT_NE(Fingerprint(a), Fingerprint(b));
  // SHA-256 of the empty text.
  EXPECT_EQ(Fingerprint({}), "e3b0c44298fc1c14");
  EXPECT_EQ(LocalFingerprint({{.SHA1 = "b"}, {.SHA1 = "a"}}),
            LocalFingerprint({{.SHA1 = "a"}, {.SHA1 = "b"}}));
}

TEST(Merge, KeepsTheFirstOccurrenceInOrder) {
  std::vector<Item> inst = {{.ProjectID = "P1", .Title = "inst"}, {.ProjectID = "P2"}};
  std::vector<Item> draft = {{.ProjectID = "P3"}, {.ProjectID = "P1", .Title = "draft"}};
  // Merge walks the lists in order and keeps the first item for each project id, so inst's P1 and
  // its title win over draft's.
  std::vector<Item> got = Merge({inst, draft});
  EXPECT_EQ(ProjectIDs(got), (std::vector<std::string>{"P1", "P2", "P3"}));
  EXPECT_EQ(got[0].Title, "inst");
  // MergeLocal does the same by SHA1, so the first list's "1" is kept over "2".
  std::vector<LocalFile> files = MergeLocal(
      {{{.SHA1 = "x", .FileName = "1"}}, {{.SHA1 = "y"}, {.SHA1 = "x", .FileName = "2"}}});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].FileName, "1");
}

TEST_F(CartTest, OneInstallPerServerAtATime) {
  // BeginInstall returns a release callable that frees the owner's install slot.
  auto first = svc_->BeginInstall("s1");
  ASSERT_TRUE(first);
  auto second = svc_->BeginInstall("s1");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), 409);
  EXPECT_EQ(second.error().message(), "正在给「s1」装模组，等这一批装完再装");
  auto other = svc_->BeginInstall("s2");
  ASSERT_TRUE(other);
  (*first)();
  (*first)();  // a second release changes nothing
  // After the release, s1 can begin again. The stale first release must not free the new hold, so
  // s1 stays busy until again is released.
  auto again = svc_->BeginInstall("s1");
  ASSERT_TRUE(again);
  (*first)();
  EXPECT_FALSE(svc_->BeginInstall("s1"));
  (*again)();
  (*other)();
}

TEST_F(CartTest, ALookupHoldsUpNoOtherOwner) {
  // A Modrinth that answers only when the test lets it.
  testsupport::FakeHttp slow;
  std::promise<void> answer;
  std::shared_future<void> go = answer.get_future().share();
  // The handler blocks on the shared future, so s1's project lookup stays in flight until
  // release() runs.
  slow.Handle("GET", "/v2/projects", [go](const testsupport::RecordedRequest&) {
    go.wait();
    return testsupport::Reply{.body = testing::Fixture("projects.json"),
                              .content_type = "application/json"};
  });
  auto svc = New(dir_.string(), slow.URL("/v2"), Options{.clock = &clock_});
  auto pending = std::async(std::launch::async, [&] { return svc->Add({}, "s1", {"sodium"}); });
  // Lets the fake answer however this test ends, before `pending` waits for it.
  struct Release {
    std::promise<void>& answer;
    bool done = false;
    void operator()() {
      // exchange makes set_value run only once, because a second set_value on a promise throws.
      if (!std::exchange(done, true)) answer.set_value();
    }
    // If an assertion leaves the test early, the destructor still lets the fake answer, so the
    // async add can finish and pending's destructor does not wait forever.
    ~Release() { (*this)(); }
  } release{answer};
  // Wait until the lookup request has arrived, so the other owner's work really overlaps it.
  testsupport::Eventually([&] { return slow.Count("GET", "/v2/projects") == 1; });

  // While s1's lookup waits, another owner's uploads and cart change and are saved.
  const std::string upload = Upload("other");
  auto other = std::async(std::launch::async, [&] {
    auto local = svc->AddLocal("s2", upload, "other.jar");
    // Also checks that s1's cart is still empty, which shows the pending add has not committed
    // yet.
    return local && svc->Clear("s2") && svc->List("s1").empty();
  });
  // The other owner's upload, clear and list must all finish while the lookup is still blocked; if
  // Add kept other owners waiting during the lookup, this would never become ready.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return other.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  release();
  EXPECT_TRUE(other.get());

  auto added = pending.get();
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(ProjectIDs(added->cart), std::vector<std::string>{"AANobbMI"});
  auto reopened = Open();
  // The reopen shows that both saves reached disk: s1's later write did not lose s2's upload.
  EXPECT_EQ(ProjectIDs(reopened->List("s1")), std::vector<std::string>{"AANobbMI"});
  EXPECT_EQ(reopened->Locals("s2").size(), 1u);
}

TEST_F(CartTest, ChangesFromManyThreadsAllReachTheFile) {
  constexpr int kOwners = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < kOwners; ++i) {
    threads.emplace_back([&, i] {
      const std::string owner = "s" + std::to_string(i);
      // Each owner adds one project, adds lithium, then removes it. Even-numbered and odd-numbered
      // owners start with different projects, so a cart written under the wrong owner would show.
      if (!svc_->Add({}, owner, {i % 2 == 0 ? "sodium" : "luckperms"})) ++failed;
      if (!svc_->Add({}, owner, {"lithium"})) ++failed;
      if (!svc_->Remove(owner, "lithium")) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto reopened = Open();
  for (int i = 0; i < kOwners; ++i) {
    SCOPED_TRACE(i);
    // Every owner's final cart must be on disk, so concurrent saves must not overwrite each other
    // with stale carts.
    EXPECT_EQ(ProjectIDs(reopened->List("s" + std::to_string(i))),
              std::vector<std::string>{i % 2 == 0 ? "AANobbMI" : "Vebnzrzj"});
  }
}

TEST(NewService, TrimsTheApiBaseAndKnowsThePublicOne) {
  testsupport::ScopedTempDir tmp;
  // An empty base selects the public API.
  auto pub = New(tmp.str(), "");
  EXPECT_EQ(pub->api(), "https://api.modrinth.com/v2");
  EXPECT_TRUE(pub->official());
  // Trailing slashes are trimmed before the base is compared with the public one.
  EXPECT_TRUE(New(tmp.str(), "https://api.modrinth.com/v2//")->official());
  auto local = New(tmp.str(), "http://127.0.0.1:1/v2/");
  EXPECT_EQ(local->api(), "http://127.0.0.1:1/v2");
  EXPECT_FALSE(local->official());
}

TEST(Errors, HelpersQuoteCausesWithoutPaths) {
  EXPECT_EQ(orID("", "P1"), "P1");
  EXPECT_EQ(orID("Title", "P1"), "Title");
  Error inner = errorf(404, "Modrinth 上没有这个（HTTP 404）");
  // IsNotFound looks through Wrap to the inner 404 even though the outer code is 500.
  EXPECT_TRUE(IsNotFound(Error::Wrap("outer", inner, 500)));
  EXPECT_FALSE(IsNotFound(errorf(502, "x")));
  // noPath drops the operation and the path and keeps only the system message; an error that is
  // not a path error passes through unchanged.
  EXPECT_EQ(noPath(pathError("open", "/data/modcart/my dir: x/a.jar", ENOENT)).message(),
            "No such file or directory");
  EXPECT_EQ(noPath(Error("plain")).message(), "plain");
  auto missing = fileSHA1("/nonexistent/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(noPath(missing.error()).message(), "No such file or directory");
}

}  // namespace
}  // namespace th::modcart
