/*
 * Tests multipart upload parsing and storing, both by calling parseUpload directly and by posting
 * forms to the running server. Direct tests build a Request whose body is a FakeBody, wrap it in
 * an Exchange, and check size limits, the choice between memory and temporary files, the shared
 * UploadMemory budget across forms and threads, and storing through SaveAs and StoreUpload. HTTP
 * tests post to the transfer, modpack and local jar routes, then check the arguments the spy
 * operation received, the refusal messages, and which files are left in each upload folder.
 */
#include "web/upload.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/paths.h"
#include "transfer/export.h"
#include "transfer/pack_builder.h"
#include "util/json.h"
#include "web/exchange.h"
#include "web/raw_client.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

namespace fs = std::filesystem;
using testing::Body;
using testing::WebTest;

// Reads the whole file as bytes. A file that cannot be opened gives an empty string rather than an
// error.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lists the entry names in dir. Any error, such as a missing folder, ends the loop, so a folder
// that was never made counts as empty; the "leaves no file" checks rely on this.
std::vector<std::string> Files(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overloads keep the iteration from throwing.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  return names;
}

// A body handed over in pieces, counting what was read.
class FakeBody : public BodySource {
 public:
  explicit FakeBody(std::string data) : data_(std::move(data)) {}
  // Hands out at most 1000 bytes per call, so the parser must loop. A 2500-byte body comes in
  // reads of 1000, 1000 and 500, and reads counts every call.
  Result<size_t> ReadSome(char* buf, size_t n) override {
    ++reads;
    // at_ never passes data_.size(), so the subtraction cannot wrap; once all is read, k is 0.
    size_t k = std::min({n, data_.size() - at_, size_t{1000}});
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }
  // Reports a body only when there is data to give.
  bool Announced() const override { return !data_.empty(); }
  bool Done() const override { return at_ == data_.size(); }
  int reads = 0;

 private:
  std::string data_;
  size_t at_ = 0;
};

// Uses boundary "b", which matches the Content-Type that ParseWith sets: a plain field note=hi,
// then the file part.
std::string FormBody(const std::string& file_content, const std::string& file_name = "a.bin") {
  return "--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n"
         "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
         file_name + "\"\r\n\r\n" + file_content + "\r\n--b--\r\n";
}

struct Parsed {
  Result<std::unique_ptr<Form>> form;
  int reads;
};

// declared becomes the Content-Length header only when it is not empty. The FakeBody lives only
// inside this function, so all reading is over when it returns; reads shows how much of the body
// the parser pulled.
Parsed ParseWith(const std::string& body, uint64_t limit, UploadOptions o,
                 std::string declared = "") {
  FakeBody source(body);
  Request req;
  req.method = "POST";
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=b");
  if (!declared.empty()) req.headers.emplace("Content-Length", declared);
  req.body = &source;
  Response res;
  Exchange ex(req, res, {});
  // The given text is the message for an over-limit body; the oversize test expects it back
  // unchanged.
  auto form = parseUpload(ex, limit, "太大了", o);
  return Parsed{std::move(form), source.reads};
}

class UploadTest : public WebTest {};

TEST_F(UploadTest, DeclaredOversizeIsRefusedBeforeAnyRead) {
  UploadOptions o;
  o.temp_dir = dir_.str();
  // A declared length of 10 + kUploadSlack + 1 is one byte past the allowance, so the header alone
  // is refused and reads stays 0.
  Parsed p = ParseWith(FormBody("x"), 10, o, std::to_string(10 + kUploadSlack + 1));
  ASSERT_FALSE(p.form);
  EXPECT_EQ(p.form.error().code(), 413);
  EXPECT_EQ(p.form.error().message(), "太大了");
  EXPECT_EQ(p.reads, 0);
  // A length past every number, too.
  EXPECT_EQ(ParseWith(FormBody("x"), 10, o, "99999999999999999999999").form.error().code(), 413);
}

TEST_F(UploadTest, BodyGrowingOverTheAllowanceIsRefused) {
  UploadOptions o;
  o.temp_dir = dir_.str();
  // No length is declared here. The framing plus kUploadSlack + 200 file bytes pass 100 +
  // kUploadSlack, so the refusal must come while the body is being read.
  const std::string big(kUploadSlack + 200, 'z');
  Parsed p = ParseWith(FormBody(big), 100, o);
  ASSERT_FALSE(p.form);
  EXPECT_EQ(p.form.error().code(), 413);
  // The limit plus the slack is accepted.
  Parsed fits = ParseWith(FormBody(std::string(kUploadSlack / 2, 'z')), 100, o);
  // Half the slack plus the framing stays within 100 + kUploadSlack.
  ASSERT_TRUE(fits.form) << fits.form.error().message();
}

TEST_F(UploadTest, SmallPartsStayInMemoryLargeOnesGoToAnonymousFiles) {
  UploadOptions o;
  // A 5000-byte file over a 1000-byte memory cap must spill to temp_dir.
  o.memory = 1000;
  o.temp_dir = dir_.str() + "/spill";
  fs::create_directories(o.temp_dir);
  const std::string content(5000, 'q');
  // The Windows-style path is cut to its last component: fileName() gives "mod.jar".
  Parsed p = ParseWith(FormBody(content, "C:\\x\\mod.jar"), 1 << 20, o);
  ASSERT_TRUE(p.form) << p.form.error().message();
  const Form& form = **p.form;
  ASSERT_NE(form.Value("note"), nullptr);
  EXPECT_EQ(*form.Value("note"), "hi");
  const FormFile* file = form.File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->fileName(), "mod.jar");
  EXPECT_EQ(file->size(), 5000u);
  EXPECT_TRUE(Files(o.temp_dir).empty());  // the spilled part has no name

  // Stored exclusively: by name or by copy, the content is whole, and never twice.
  const std::string stored = dir_.str() + "/stored.bin";
  // With true, saving refuses an existing target, so the second call fails with 500 and leaves the
  // stored content as it was.
  ASSERT_TRUE(file->SaveAs(stored, true));
  EXPECT_EQ(Slurp(stored), content);
  Status again = file->SaveAs(stored, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), 500);
  // Replacing is allowed when asked for.
  ASSERT_TRUE(file->SaveAs(stored, false));
  EXPECT_EQ(Slurp(stored), content);
}

// The heap in use now (small blocks and mapped ones).
size_t HeapInUse() {
  // glibc's uordblks counts bytes in use from the arena and hblkhd counts bytes in mmapped blocks;
  // together they cover small and large allocations.
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// A body that notes the most heap in use while it is read.
class HeapWatchingBody : public FakeBody {
 public:
  explicit HeapWatchingBody(std::string data) : FakeBody(std::move(data)) {}
  // Samples before each read, so the peak includes whatever the parser holds between reads.
  Result<size_t> ReadSome(char* buf, size_t n) override {
    peak = std::max(peak, HeapInUse());
    return FakeBody::ReadSome(buf, n);
  }
  size_t peak = 0;
};

TEST_F(UploadTest, AFileNeverHoldsMoreMemoryThanTheCap) {
  // The shared pool (64 MiB) is larger than the per-form cap (8 MiB), so the 8 MiB cap is what
  // limits here. The 12 MiB file is above it and must spill.
  UploadMemory shared(64u << 20);
  UploadOptions o;
  o.memory = 8u << 20;
  o.temp_dir = dir_.str();
  o.shared = &shared;
  const std::string content(12u << 20, 'm');
  HeapWatchingBody source(FormBody(content));
  Request req;
  req.method = "POST";
  req.headers.emplace("Content-Type", "multipart/form-data; boundary=b");
  req.body = &source;
  Response res;
  Exchange ex(req, res, {});
  // Measured after the content and the body strings exist, so only growth caused by parsing counts
  // against the cap.
  const size_t before = HeapInUse();
  // The 1 GiB limit keeps the size check out of the way.
  auto form = parseUpload(ex, 1u << 30, "太大了", o);
  ASSERT_TRUE(form) << form.error().message();
  const FormFile* file = (*form)->File("file");
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(file->inMemory());
  EXPECT_EQ(file->size(), content.size());
  // The cap and the parser's own small buffers, never a doubling past the cap.
  EXPECT_LE(source.peak, before + o.memory + (1u << 20)) << "grew by " << source.peak - before;
  // The shared pool never held more for this form than its own cap.
  EXPECT_LE(shared.peak(), o.memory);
  const std::string stored = dir_.str() + "/stored.bin";
  ASSERT_TRUE(file->SaveAs(stored, true));
  EXPECT_EQ(Slurp(stored), content);
}

TEST_F(UploadTest, FormsTogetherHoldNoMoreThanTheSharedMemory) {
  // Room for four blocks of file content beside the part kept for plain fields (which
  // the plain fields being received take from).
  UploadMemory shared(kFormValueBytes + 4 * 64 * 1024);
  // No per-form memory is set here, so the shared pool decides what stays in memory.
  UploadOptions o;
  o.temp_dir = dir_.str();
  o.shared = &shared;
  // The 150 KiB file fits in the shared room while nothing else holds it.
  Parsed first = ParseWith(FormBody(std::string(150 * 1024, 'a')), 1 << 20, o);
  ASSERT_TRUE(first.form) << first.form.error().message();
  EXPECT_TRUE((*first.form)->File("file")->inMemory());
  // While the first form is held, a second finds the shared memory taken: its file goes
  // to a temporary file, its plain field still fits.
  Parsed second = ParseWith(FormBody(std::string(100 * 1024, 'b')), 1 << 20, o);
  ASSERT_TRUE(second.form) << second.form.error().message();
  // The first form still holds its memory, so the second form's file is spilled rather than
  // refused.
  EXPECT_FALSE((*second.form)->File("file")->inMemory());
  EXPECT_EQ(*(*second.form)->Value("note"), "hi");
  // Held memory never goes past the pool's total, even with two forms alive.
  EXPECT_LE(shared.held(), shared.total());
  const std::string stored = dir_.str() + "/second.bin";
  ASSERT_TRUE((*second.form)->File("file")->SaveAs(stored, true));
  EXPECT_EQ(Slurp(stored), std::string(100 * 1024, 'b'));
  // A form gives its memory back when it goes.
  first.form->reset();
  // Resetting the unique_ptrs destroys both forms, and each destroyed form releases what it held,
  // which brings held back to 0.
  second.form->reset();
  EXPECT_EQ(shared.held(), 0u);
  Parsed third = ParseWith(FormBody(std::string(100 * 1024, 'c')), 1 << 20, o);
  ASSERT_TRUE(third.form);
  // With the pool free again, the third form's file can stay in memory.
  EXPECT_TRUE((*third.form)->File("file")->inMemory());
  EXPECT_LE(shared.peak(), shared.total());

  // Eight forms at once on their own threads never take more than the total.
  std::vector<std::thread> threads;
  // Atomic because all eight threads increment it. o and shared are captured by reference and only
  // read here.
  std::atomic<int> parsed{0};
  for (int i = 0; i < 8; ++i) {
    // Each thread fills its file with its own digit, so the contents differ.
    threads.emplace_back([&, i] {
      Parsed p =
          ParseWith(FormBody(std::string(300 * 1024, static_cast<char>('0' + i))), 1 << 20, o);
      // Counts only forms whose file came through whole. All eight must succeed, so forms that
      // find the pool taken spill instead of failing.
      if (p.form && (*p.form)->File("file")->size() == 300 * 1024) ++parsed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(parsed.load(), 8);
  EXPECT_LE(shared.peak(), shared.total());
}

// The 4 MiB limit is far above the body size, so the refusal comes from the plain-field cap: 400,
// not 413.
TEST_F(UploadTest, PlainFieldsStaySmall) {
  UploadOptions o;
  o.temp_dir = dir_.str();
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"big\"\r\n\r\n" +
                           std::string(kFormValueBytes, 'v') + "\r\n--b--\r\n";
  Parsed p = ParseWith(body, 4u << 20, o);
  ASSERT_FALSE(p.form);
  EXPECT_EQ(p.form.error().code(), 400);
  EXPECT_EQ(p.form.error().message(), "上传解析失败: 表单字段太大");
}

TEST_F(UploadTest, StoredUploadsNeverTakeEachOthersName) {
  UploadOptions o;
  o.temp_dir = dir_.str();
  o.memory = 16;  // both ways of storing: by name (spilled) and by copy (in memory)
  Parsed spilled = ParseWith(FormBody("first"), 1 << 20, o);
  // Now 1 MiB, so "second" stays in memory and StoreUpload stores it by copy.
  o.memory = 1u << 20;
  Parsed held = ParseWith(FormBody("second"), 1 << 20, o);
  ASSERT_TRUE(spilled.form && held.form);
  const fs::path dir = dir_.path() / "import";
  ASSERT_TRUE(MakeUploadDir(dir.string()));
  // The name depends only on the millisecond value handed to it.
  auto name = [](int64_t ms) { return fmt::format("{}-pack.zip", ms); };
  auto a = StoreUpload(*(*spilled.form)->File("file"), dir.string(), 1000, name);
  // Both calls start at 1000. The second finds 1000-pack.zip taken and moves to 1001, as the
  // checks below show.
  auto b = StoreUpload(*(*held.form)->File("file"), dir.string(), 1000, name);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(fs::path(*a).filename(), "1000-pack.zip");
  EXPECT_EQ(fs::path(*b).filename(), "1001-pack.zip");
  EXPECT_EQ(Slurp(*a), "first");
  EXPECT_EQ(Slurp(*b), "second");
  // A folder that cannot be made says so in Chinese before the system's reason.
  fs::create_directories(dir_.path() / "blocked");
  // A regular file named "file" sits where a folder is needed, so the folder below it cannot be
  // made.
  std::ofstream(dir_.path() / "blocked" / "file") << "x";
  Status made = MakeUploadDir((dir_.path() / "blocked" / "file" / "sub").string());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().code(), 500);
  EXPECT_TRUE(made.error().message().starts_with("创建上传文件夹失败: " + dir_.str()))
      << made.error().message();
}

TEST_F(UploadTest, BrokenFormsAre400WithTheReason) {
  UploadOptions o;
  o.temp_dir = dir_.str();
  // The body stops before the closing "--b--", so the parser reports the missing end marker.
  Parsed cut = ParseWith("--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc", 1000, o);
  ASSERT_FALSE(cut.form);
  EXPECT_EQ(cut.form.error().code(), 400);
  EXPECT_EQ(cut.form.error().message(), "上传解析失败: 表单没有收完整（缺少结束标记）");
}

// ---- Over HTTP ----

httplib::MultipartFormDataItems Items(const std::string& content, const std::string& name,
                                      httplib::MultipartFormDataItems more = {}) {
  // Appends the file item after any extra fields, always under the field name "file".
  more.push_back({"file", content, name, "application/octet-stream"});
  return more;
}

TEST_F(UploadTest, HandoverPackIsCheckedStoredAndScanned) {
  // The spy records the call the route passes on.
  StartServer({"instance.transfer.scan"});
  // Uploads nobody imported go after a day.
  fs::create_directories(transfer::UploadDir());
  const fs::path old_pack = fs::path(transfer::UploadDir()) / "1.thpack";
  const fs::path recent_pack = fs::path(transfer::UploadDir()) / "2.thpack";
  std::ofstream(old_pack) << "old";
  std::ofstream(recent_pack) << "recent";
  // 25 and 23 hours fall on either side of the one-day sweep.
  fs::last_write_time(old_pack, fs::file_time_type::clock::now() - std::chrono::hours(25));
  fs::last_write_time(recent_pack, fs::file_time_type::clock::now() - std::chrono::hours(23));
  const fs::path pack = dir_.path() / "p.thpack";
  transfer::testing::WritePack(pack, {{"instance/server.properties", "motd=hi\n"}});
  const std::string bytes = Slurp(pack);
  auto cli = Client();
  // The upper-case ".THPACK" is accepted; the stored copy ends in lower-case ".thpack".
  auto r = cli.Post("/api/transfer/upload", Items(bytes, "我的服务器.THPACK"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto calls = spy_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  Json args = Json::parse(calls[0].args);
  // The stored path is known only from the "file" argument the operation received.
  const std::string stored = args["file"];
  EXPECT_EQ(fs::path(stored).parent_path(), fs::path(transfer::UploadDir()));
  EXPECT_EQ(fs::path(stored).extension(), ".thpack");
  EXPECT_EQ(Slurp(stored), bytes);
  EXPECT_FALSE(fs::exists(old_pack));
  EXPECT_TRUE(fs::exists(recent_pack));
}

TEST_F(UploadTest, HandoverPackRefusals) {
  StartServer({"instance.transfer.scan"});
  const fs::path no_manifest = dir_.path() / "n.zip";
  // std::nullopt in place of a manifest gives a pack the route must refuse.
  transfer::testing::WritePack(no_manifest, {{"instance/a.txt", "a"}}, std::nullopt);
  const std::string fifty = std::string(43, 'a') + "整合包.7z";  // 50 characters
  struct Refusal {
    std::string what, content, name;
    int status;
    std::string error;
  };
  const std::vector<Refusal> cases = {
      {"7z", "x", "pack.7z", 400, "只支持 .thpack 交接包（收到 pack.7z）"},
      {"long name", "x", fifty, 400,
       "只支持 .thpack 交接包（收到 " + std::string(40, 'a') + "…）"},
      {"no manifest", Slurp(no_manifest), "n.zip", 400, ""},
  };
  auto cli = Client();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.what);
    // The echoed name is cut to its first 40 characters plus an ellipsis.
    auto r = cli.Post("/api/transfer/upload", Items(c.content, c.name));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // An empty error means that case checks only the status.
    if (!c.error.empty()) {
      EXPECT_EQ(Body(r)["error"], c.error);
    }
    // No refusal leaves anything behind in the upload folder.
    EXPECT_TRUE(Files(transfer::UploadDir()).empty());
  }
  // A "file" item with no file name beside another field does not count as a pack.
  auto none = cli.Post("/api/transfer/upload", Items("x", "", {{"other", "1", "", ""}}));
  ASSERT_TRUE(none);
  EXPECT_EQ(Body(none)["error"], "缺少交接包文件");
  // A JSON body is refused by the parser with 400 before any operation runs.
  auto plain = cli.Post("/api/transfer/upload", "{}", "application/json");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 400);
  EXPECT_EQ(Body(plain)["error"], "上传解析失败: 请求的内容不是 multipart/form-data 表单");
  EXPECT_TRUE(spy_.Calls().empty());
}

TEST_F(UploadTest, DeclaredNineGiBHandoverPackIsAnswered413WithoutItsBody) {
  StartServer({"instance.transfer.scan"});
  testing::RawClient raw(served_->port);
  ASSERT_TRUE(raw.connected());
  // Only the headers are sent. 9663676416 is 9 × 1073741824, and the 413 must come from the
  // declared length alone, or ReadResponse would wait for a body that never comes.
  ASSERT_TRUE(raw.Send(std::string("POST /api/transfer/upload HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                       "X-Token: " + kToken + "\r\n" +
                       "Content-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: 9663676416\r\n\r\n"));
  auto [head, body] = raw.ReadResponse();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 413")) << head;
  EXPECT_EQ(Json::parse(body)["error"],
            "这个交接包超过了 8 GB 的上限，导不进来。存档这么大的服务器，把整个服务器文件夹拷到这台电脑上，"
            "再到「新建服务器」页选「接管已有服务器」。");
  EXPECT_TRUE(spy_.Calls().empty());
}

TEST_F(UploadTest, UploadToAMissingOperationIsRefusedBeforeItsBody) {
  StartServer({});  // the import operations do not exist yet
  testing::RawClient raw(served_->port);
  // Declares 4000000000 bytes and sends no body; the unknown operation is reported before any
  // reading.
  ASSERT_TRUE(raw.Send(std::string("POST /api/import/modpack HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                       "X-Token: " + kToken + "\r\n" +
                       "Content-Type: multipart/form-data; boundary=b\r\n"
                       "Content-Length: 4000000000\r\n\r\n"));
  auto [head, body] = raw.ReadResponse();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 404")) << head;
  EXPECT_EQ(Json::parse(body)["error"], "未知操作：instance.import");
  // Nothing was staged, so the check for the operation comes before the upload folder is made.
  EXPECT_FALSE(fs::exists(fs::path(app::CacheDir()) / "import"));
}

TEST_F(UploadTest, ModpackFieldsBecomeImportArguments) {
  StartServer({"instance.import"});
  auto cli = Client();
  // name comes from the query, but the form's motd wins over the query's. Non-numeric xmxMb and
  // empty port fall back to 4096 and 25565. "True" is not taken as true, while "true" is.
  auto r = cli.Post("/api/import/modpack?name=fromquery&motd=q",
                    Items("PK", "dir/my pack.mrpack",
                          {{"xmxMb", "lots", "", ""},
                           {"port", "", "", ""},
                           {"eula", "True", "", ""},
                           {"onlineMode", "true", "", ""},
                           {"motd", "欢迎", "", ""}}));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  auto calls = spy_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  Json a = Json::parse(calls[0].args);
  const std::string file = a["file"];
  EXPECT_EQ(fs::path(file).parent_path(), fs::path(app::CacheDir()) / "import");
  EXPECT_TRUE(fs::path(file).filename().string().ends_with("-my pack.mrpack")) << file;
  EXPECT_EQ(Slurp(file), "PK");
  // The stored path has a variable prefix, so it is checked on its own and removed before
  // comparing the rest.
  a.erase("file");
  EXPECT_EQ(a, Json::parse(R"({"allowFlight":false,"eula":false,"localSource":"","motd":"欢迎",
                              "name":"fromquery","onlineMode":true,"port":25565,"root":"",
                              "xmxMb":4096})"));
}

TEST_F(UploadTest, RefusedModpackLeavesNoFile) {
  // An import that refuses its arguments never took the pack over.
  registry_->Register([] {
    ops::Op op = testing::SpyOp("instance.import", nullptr);
    op.Run = [](const ops::Context&, const ops::Caller&, const ops::Args&) -> ops::Output {
      return Error("整合包读不出来", 400);
    };
    return op;
  }());
  StartWith({});
  auto cli = Client();
  auto r = cli.Post("/api/import/modpack", Items("PK", "pack.zip"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  // A refused import leaves no stored pack in the import folder.
  EXPECT_TRUE(Files(fs::path(app::CacheDir()) / "import").empty());
  auto none = cli.Post("/api/import/modpack", httplib::MultipartFormDataItems{{"x", "1", "", ""}});
  ASSERT_TRUE(none);
  EXPECT_EQ(Body(none)["error"], "缺少整合包文件");
}

TEST_F(UploadTest, ModpackUploadSweepsPacksLeftForADay) {
  StartServer({"instance.import"});
  const fs::path folder = fs::path(app::CacheDir()) / "import";
  fs::create_directories(folder);
  // old_pack is backdated below; recent keeps the current time.
  const fs::path old_pack = folder / "1-forgotten.zip", recent = folder / "2-recent.zip";
  std::ofstream(old_pack) << "PK";
  std::ofstream(recent) << "PK";
  fs::last_write_time(old_pack, fs::file_time_type::clock::now() - std::chrono::hours(25));
  auto r = Client().Post("/api/import/modpack", Items("PK", "new.zip"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(fs::exists(old_pack));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_EQ(Files(folder).size(), 2u) << "the recent pack and the new upload";
}

TEST_F(UploadTest, ModpackUploadNeverReplacesAnotherUploadOfTheSameName) {
  StartServer({"instance.import"});
  // Uploads of the same name stored in each of the coming five seconds: the new one
  // arrives within them and must take a name of its own.
  const fs::path folder = fs::path(app::CacheDir()) / "import";
  fs::create_directories(folder);
  // Files named now through now+4999 ms take every name a store in the next five seconds could
  // pick, so the new upload must find a free name rather than overwrite one.
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  constexpr int kWindow = 5000;
  for (int i = 0; i < kWindow; ++i)
    std::ofstream(folder / fmt::format("{}-pack.zip", now + i)) << "OLD";
  auto r = Client().Post("/api/import/modpack", Items("NEW", "pack.zip"));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  const std::string stored = Json::parse(spy_.Calls().at(0).args)["file"];
  EXPECT_EQ(Slurp(stored), "NEW");
  EXPECT_TRUE(fs::path(stored).filename().string().ends_with("-pack.zip")) << stored;
  int old = 0;
  // Every file still holding "OLD" proves none was overwritten.
  for (const auto& name : Files(folder)) old += Slurp(folder / name) == "OLD";
  EXPECT_EQ(old, kWindow);
}

TEST_F(UploadTest, JarUploadLeavesItsStagingFolderEmptyWhateverTheOutcome) {
  bool fail = false;
  std::string seen_file;
  // The operation checks that the jar is present while it runs, then succeeds or fails as fail
  // says.
  registry_->Register([&] {
    ops::Op op = testing::SpyOp("modcart.local.add", &spy_);
    op.Run = [&](const ops::Context&, const ops::Caller& c, const ops::Args& a) -> ops::Output {
      spy_.Note("modcart.local.add", c, a);
      Json j = Json::parse(a.text());
      // The jar is there while the operation runs.
      EXPECT_EQ(Slurp(j["file"].get<std::string>()), "JAR");
      if (fail) return Error("不是模组", 400);
      return OrderedJson{{"ok", true}};
    };
    return op;
  }());
  StartWith({});
  const fs::path staging = fs::path(app::CacheDir()) / "modcart-upload";
  auto cli = Client();
  // Both outcomes must leave the staging folder empty afterwards.
  for (bool failing : {false, true}) {
    SCOPED_TRACE(failing);
    fail = failing;
    spy_.Clear();
    // core comes from the query and inst from the form. The empty mc field is dropped, and the
    // Windows path reaches the operation as fileName "sodium.jar".
    auto r = cli.Post("/api/modcart/local?core=fabric",
                      Items("JAR", "C:\\mods\\sodium.jar", {{"inst", "s", "", ""}, {"mc", "", "", ""}}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, failing ? 400 : 200) << r->body;
    auto calls = spy_.Calls();
    ASSERT_EQ(calls.size(), 1u);
    Json a = Json::parse(calls[0].args);
    EXPECT_EQ(fs::path(a["file"].get<std::string>()).parent_path(), staging);
    a.erase("file");
    EXPECT_EQ(a, Json::parse(R"({"core":"fabric","fileName":"sodium.jar","inst":"s"})"));
    EXPECT_TRUE(Files(staging).empty());
  }
  auto none = cli.Post("/api/modcart/local", httplib::MultipartFormDataItems{{"x", "1", "", ""}});
  ASSERT_TRUE(none);
  EXPECT_EQ(Body(none)["error"], "没有收到文件");
}

}  // namespace
}  // namespace th::web
