// The interface routes over real HTTP: the embedded tree at "/" and "/fonts/", the
// background pictures and their list.
#include "web/static.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "support/rss.h"
#include "support/scoped_temp_dir.h"
#include "util/crypto.h"
#include "util/embed.h"
#include "util/json.h"
#include "util/text.h"
#include "web/raw_client.h"
#include "web/ui_files.h"
#include "web/web_fixture.h"

namespace th::web {
namespace {

using testing::WebTest;

const util::EmbeddedFile kFiles[] = {
    {"index.html", "<!doctype html><title>t</title>"},
    {"app.css", "body{}"},
    {"fonts/Geist-latin.woff2", "0123456789abcdefghij"},
    {"fonts/fonts.css", "@font-face{}"},
    {"img/logo-16.png", "\x89PNG"},
};

class StaticTest : public WebTest {
 protected:
  void StartStatic() {
    Options o;
    o.ui = PageCaching(tree_, FileServer(tree_));
    o.fonts = Revalidate(tree_, FileServer(tree_));
    o.bgImage = BGImages((dir_.path() / "bg").string());
    StartWith(std::move(o));
  }
  void Write(const std::string& rel, const std::string& bytes) {
    std::filesystem::create_directories((dir_.path() / rel).parent_path());
    std::ofstream(dir_.path() / rel, std::ios::binary) << bytes;
  }

  util::EmbeddedTree tree_{kFiles};
};

struct GetCase {
  std::string path;
  int status;
  std::string type;   // "" when not looked at
  std::string cache;  // the Cache-Control value
  std::string body;   // "" when not looked at
};

TEST_F(StaticTest, ServesTheTreeWithItsTypesAndCaching) {
  StartStatic();
  const GetCase cases[] = {
      {"/", 200, "text/html; charset=utf-8", "no-store", "<!doctype html><title>t</title>"},
      {"/index.html", 200, "text/html; charset=utf-8", "no-store", ""},
      {"/app.css", 200, "text/css; charset=utf-8", "no-cache", "body{}"},
      {"/img/logo-16.png", 200, "image/png", "no-cache", "\x89PNG"},
      {"/nope.js", 404, "text/plain; charset=utf-8", "no-store", "404 page not found\n"},
      {"/img/", 404, "", "no-store", ""},
      {"/img", 404, "", "no-store", ""},
      {"/fonts/fonts.css", 200, "text/css; charset=utf-8", "no-cache", "@font-face{}"},
      {"/fonts/", 404, "", "no-store", ""},
      {"/fonts/missing.woff2", 404, "", "no-store", ""},
      {"/%61pp.css", 200, "", "no-cache", "body{}"},
      // A path that names no file never carries the tag of one.
      {"/app.css/", 404, "", "no-store", ""},
      // Dot segments are refused before any file is looked at.
      {"/img/../app.css", 400, "", "", ""},
      {"/../../../etc/passwd", 400, "", "", ""},
  };
  auto c = Client(false);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto r = c.Get(tc.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (!tc.type.empty()) {
      EXPECT_EQ(r->get_header_value("Content-Type"), tc.type);
    }
    EXPECT_EQ(r->get_header_value("Cache-Control"), tc.cache);
    if (!tc.body.empty()) {
      EXPECT_EQ(r->body, tc.body);
    }
  }
}

TEST_F(StaticTest, NoPageMayFrameTheInterface) {
  StartStatic();
  auto c = Client(false);
  for (const char* path : {"/", "/index.html", "/app.css"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"), "frame-ancestors 'none'");
  }
}

TEST_F(StaticTest, ACompressedFormGoesOnlyWhereItIsAccepted) {
  const util::EmbeddedFile files[] = {{"app.js", "plain script"},
                                      {"app.js.br", "br bytes"},
                                      {"app.js.gz", "gz bytes"},
                                      {"app.css", "body{}"},
                                      {"index.html", "<!doctype html>"}};
  util::EmbeddedTree tree(files);
  Options o;
  o.ui = PageCaching(tree, FileServer(tree));
  StartWith(std::move(o));
  struct Case {
    std::string accept;  // "-": no header
    std::string body, encoding;
  };
  const Case cases[] = {
      {"-", "plain script", ""},
      {"gzip, deflate", "gz bytes", "gzip"},
      {"gzip, deflate, br, zstd", "br bytes", "br"},
      {"br;q=0.5, gzip", "gz bytes", "gzip"},
      {"br;q=0, gzip;q=0", "plain script", ""},
      {"*", "br bytes", "br"},
      {"*;q=0.1, br;q=0", "gz bytes", "gzip"},
      {"identity", "plain script", ""},
  };
  std::set<std::string> tags;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    httplib::Client cli("127.0.0.1", served_->port);
    cli.set_decompress(false);
    // The client library names its own codings unless told otherwise.
    httplib::Headers headers = {{"Accept-Encoding", c.accept == "-" ? "" : c.accept}};
    auto r = cli.Get("/app.js", headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->get_header_value("Content-Encoding"), c.encoding);
    EXPECT_EQ(r->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r->get_header_value("Vary"), "Accept-Encoding");
    tags.insert(r->get_header_value("ETag"));
    // Each form revalidates under its own tag.
    headers.emplace("If-None-Match", r->get_header_value("ETag"));
    auto again = cli.Get("/app.js", headers);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
  }
  EXPECT_EQ(tags.size(), 3u);
  // A file kept only plain varies with nothing.
  httplib::Client cli("127.0.0.1", served_->port);
  cli.set_decompress(false);
  auto css = cli.Get("/app.css", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(css);
  EXPECT_EQ(css->body, "body{}");
  EXPECT_FALSE(css->has_header("Content-Encoding"));
  EXPECT_FALSE(css->has_header("Vary"));
}

TEST_F(StaticTest, FontsCarryAStrongTagAndRevalidateWithoutABody) {
  StartStatic();
  auto c = Client(false);
  auto first = c.Get("/fonts/Geist-latin.woff2");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->get_header_value("Content-Type"), "font/woff2");
  EXPECT_EQ(first->get_header_value("Cache-Control"), "no-cache");
  // The first 16 bytes of the SHA-256 of the bytes, as hex, quoted.
  EXPECT_EQ(first->get_header_value("ETag"), "\"6bc14bdc4517a7a682c6910de2e2946e\"");

  auto again =
      c.Get("/fonts/Geist-latin.woff2", {{"If-None-Match", first->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  EXPECT_EQ(again->get_header_value("ETag"), first->get_header_value("ETag"));

  auto other = c.Get("/fonts/Geist-latin.woff2", {{"If-None-Match", "\"0000\""}});
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
}

TEST_F(StaticTest, PageFilesRevalidateButTheDocumentIsNeverKept) {
  StartStatic();
  auto c = Client(false);
  auto first = c.Get("/app.css");
  ASSERT_TRUE(first);
  // The first 16 bytes of the SHA-256 of "body{}", as hex, quoted.
  EXPECT_EQ(first->get_header_value("ETag"), "\"7c98040a541657584690ae2a1cc3b42a\"");
  auto again = c.Get("/app.css", {{"If-None-Match", first->get_header_value("ETag")}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 304);
  EXPECT_TRUE(again->body.empty());
  EXPECT_EQ(again->get_header_value("Cache-Control"), "no-cache");

  auto changed = c.Get("/app.css", {{"If-None-Match", "\"0000\""}});
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(changed->body, "body{}");
  // The document names this build's files: it carries no tag and is always sent whole.
  for (const char* doc : {"/", "/index.html"}) {
    SCOPED_TRACE(doc);
    auto page = c.Get(doc, {{"If-None-Match", "*"}});
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_FALSE(page->has_header("ETag"));
  }
}

TEST_F(StaticTest, TagsUseTheDigestTheBuildComputed) {
  // A digest given with the file is taken as it is, not computed again.
  const util::EmbeddedFile files[] = {
      {"bundle.js", "script bytes",
       "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100"},
      {"fonts/a.woff2", "font bytes",
       "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"}};
  util::EmbeddedTree tree(files);
  Options o;
  o.ui = PageCaching(tree, FileServer(tree));
  o.fonts = Revalidate(tree, FileServer(tree));
  StartWith(std::move(o));
  auto c = Client(false);
  auto font = c.Get("/fonts/a.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->get_header_value("ETag"), "\"00112233445566778899aabbccddeeff\"");
  auto script = c.Get("/bundle.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("ETag"), "\"ffeeddccbbaa99887766554433221100\"");
}

TEST_F(StaticTest, HonoursOneByteRange) {
  StartStatic();
  auto c = Client(false);
  auto part = c.Get("/fonts/Geist-latin.woff2", {{"Range", "bytes=2-5"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "2345");
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 2-5/20");
  auto tail = c.Get("/fonts/Geist-latin.woff2", {{"Range", "bytes=-3"}});
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->body, "hij");
  auto none = c.Get("/fonts/Geist-latin.woff2", {{"Range", "bytes=50-"}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 416);
  EXPECT_EQ(none->get_header_value("Content-Range"), "bytes */20");
  // A stale If-Range gets the whole file.
  auto stale = c.Get("/fonts/Geist-latin.woff2", {{"Range", "bytes=2-5"}, {"If-Range", "\"x\""}});
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 200);
  EXPECT_EQ(stale->body.size(), 20u);
}

TEST_F(StaticTest, HeadAnswersLikeGetWithoutTheBody) {
  StartStatic();
  auto c = Client(false);
  auto r = c.Head("/app.css");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Length"), "6");
  EXPECT_TRUE(r->body.empty());
}

TEST_F(StaticTest, ListsPicturesInNameOrder) {
  Write("bg/x.webp", "W");
  Write("bg/a.PNG", "P");
  Write("bg/b.txt", "T");
  std::filesystem::create_directories(dir_.path() / "bg" / "d.jpg");
  // A link is never served, so it is not listed either.
  Write("outside.png", "O");
  std::filesystem::create_symlink(dir_.path() / "outside.png", dir_.path() / "bg" / "link.png");
  StartStatic();
  auto r = Client(true).Get("/api/bg");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ((*util::ParseJSON(r->body))["data"]["images"].dump(), R"(["a.PNG","x.webp"])");
  // The list needs the token.
  auto refused = Client(false).Get("/api/bg");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
}

TEST_F(StaticTest, PictureNamesAreOnlyServableFiles) {
  Write("bg/x.webp", "W");
  Write("bg/a.PNG", "P");
  Write("bg/b.txt", "T");
  Write("bg/.png", "H");
  std::filesystem::create_directories(dir_.path() / "bg" / "d.jpg");
  Write("outside.png", "O");
  std::filesystem::create_symlink(dir_.path() / "outside.png", dir_.path() / "bg" / "link.png");
  EXPECT_EQ(BGImageNames((dir_.path() / "bg").string()),
            (std::vector<std::string>{".png", "a.PNG", "x.webp"}));
  EXPECT_TRUE(BGImageNames((dir_.path() / "none").string()).empty());
}

TEST_F(StaticTest, NoPictureFolderGivesAnEmptyList) {
  StartStatic();
  auto r = Client(true).Get("/api/bg");
  ASSERT_TRUE(r);
  EXPECT_EQ((*util::ParseJSON(r->body))["data"]["images"].dump(), "[]");
}

TEST_F(StaticTest, ServesPicturesFromTheFolderOnly) {
  Write("bg/a.PNG", std::string(100, 'p'));
  Write("bg/b.txt", "T");
  Write("x.png", "outside");
  Write("secret.png", "secret");
  std::filesystem::create_directories(dir_.path() / "bg" / "d.jpg");
  std::filesystem::create_symlink(dir_.path() / "secret.png", dir_.path() / "bg" / "link.png");
  ASSERT_EQ(::mkfifo((dir_.path() / "bg" / "pipe.png").c_str(), 0600), 0);
  StartStatic();
  auto c = Client(false);  // pictures need no token

  auto r = c.Get("/bg/a.PNG");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(r->get_header_value("Cache-Control"), "max-age=3600");
  EXPECT_EQ(r->body, std::string(100, 'p'));
  std::string modified = r->get_header_value("Last-Modified");
  EXPECT_TRUE(modified.ends_with(" GMT")) << modified;

  auto cached = c.Get("/bg/a.PNG", {{"If-Modified-Since", modified}});
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->status, 304);
  EXPECT_TRUE(cached->body.empty());
  auto part = c.Get("/bg/a.PNG", {{"Range", "bytes=90-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, std::string(10, 'p'));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 90-99/100");

  for (const char* refused :
       {"/bg/b.txt", "/bg/d.jpg", "/bg/missing.png", "/bg/link.png", "/bg/pipe.png"}) {
    SCOPED_TRACE(refused);
    auto no = c.Get(refused);
    ASSERT_TRUE(no);
    EXPECT_EQ(no->status, 404);
    EXPECT_EQ(no->body, "404 page not found\n");
  }
  // An encoded separator never reaches the folder, even where it would stay inside.
  Write("bg/x.png", "inside");
  for (const char* encoded : {"/bg/..%2Fx.png", "/bg/..%5Cx.png", "/bg/C:%5C..%5Csecret.png"}) {
    SCOPED_TRACE(encoded);
    auto no = c.Get(encoded);
    ASSERT_TRUE(no);
    EXPECT_EQ(no->status, 400);
    EXPECT_EQ(no->body.find("inside"), std::string::npos);
    EXPECT_EQ(no->body.find("secret"), std::string::npos);
  }
  // The connection stays usable after file replies.
  auto after = c.Get("/app.css");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST(UIFiles, CarryTheDigestOfTheirBytes) {
  util::EmbeddedTree tree(UIFiles());
  ASSERT_FALSE(tree.Below("fonts").empty());
  for (const util::EmbeddedFile* f : tree.Files()) {
    EXPECT_EQ(f->sha256, util::Sha256Hex(f->data)) << f->path;
  }
}

// What a program writes to its standard output for that input file.
std::string Output(const std::string& command, const std::filesystem::path& input) {
  std::string out;
  FILE* p = ::popen((command + " '" + input.string() + "'").c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << command;
  return out;
}

// The scripts and styles are kept compressed by the build; each compressed form holds
// exactly the bytes of its file, and is smaller.
TEST(UIFiles, CompressedBundlesAreTheBundlesByteForByte) {
  util::EmbeddedTree tree(UIFiles());
  testsupport::ScopedTempDir dir;
  for (const char* name : {"bundle.js", "bundle.css"}) {
    const util::EmbeddedFile* plain = tree.Find(name);
    ASSERT_NE(plain, nullptr) << name;
    for (auto [suffix, command] :
         {std::pair{".gz", "gzip -d -c"}, std::pair{".br", "brotli -d -c"}}) {
      SCOPED_TRACE(std::string(name) + suffix);
      const util::EmbeddedFile* packed = tree.Find(std::string(name) + suffix);
      ASSERT_NE(packed, nullptr);
      EXPECT_LT(packed->data.size(), plain->data.size() / 2);
      const std::filesystem::path file = dir.path() / (std::string(name) + suffix);
      std::ofstream(file, std::ios::binary) << packed->data;
      std::string unpacked = Output(command, file);
      EXPECT_EQ(unpacked.size(), plain->data.size());
      EXPECT_TRUE(unpacked == plain->data);
    }
  }
}

// The real page files over HTTP: a browser that takes gzip or brotli gets that form,
// which the client library unpacks to the very bytes of the file; one that takes neither
// gets the file as it is.
TEST_F(StaticTest, TheBundlesTravelCompressedToABrowserThatAcceptsIt) {
  util::EmbeddedTree tree(UIFiles());
  Options o;
  o.ui = PageCaching(tree, FileServer(tree));
  StartWith(std::move(o));
  for (const char* name : {"/bundle.js", "/bundle.css"}) {
    const std::string plain(tree.Find(std::string(name).substr(1))->data);
    for (auto [accept, coding] : {std::pair{"gzip, deflate", "gzip"}, std::pair{"br", "br"},
                                  std::pair{"", ""}, std::pair{"gzip;q=0, br;q=0", ""}}) {
      SCOPED_TRACE(std::string(name) + " " + accept);
      httplib::Client cli("127.0.0.1", served_->port);
      auto r = cli.Get(name, {{"Accept-Encoding", accept}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->get_header_value("Content-Encoding"), coding);
      EXPECT_EQ(r->body.size(), plain.size());
      EXPECT_TRUE(r->body == plain);
    }
  }
}

// Replies that their clients never read cost a socket and a thread at most: the bundle,
// plain or compressed, is not copied into each of them.
TEST_F(StaticTest, UnreadBundlesHoldNoCopyOfTheirFile) {
  util::EmbeddedTree tree(UIFiles());
  Options o;
  o.ui = PageCaching(tree, FileServer(tree));
  StartWith(std::move(o));
  const std::string accepts[] = {"", "br", "gzip"};
  // Each form once, so that the pages of the files themselves are in before the count.
  for (const std::string& accept : accepts) {
    httplib::Client cli("127.0.0.1", served_->port);
    ASSERT_TRUE(cli.Get("/bundle.js", {{"Accept-Encoding", accept}}));
  }
  const long before = testsupport::RssAnonKiB();
  constexpr int kClients = 1000;
  std::vector<std::unique_ptr<testing::RawClient>> held;
  for (int i = 0; i < kClients; ++i) {
    held.push_back(std::make_unique<testing::RawClient>(served_->port, "", 2048));
    const std::string get =
        "GET /bundle.js HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept-Encoding: " + accepts[i % 3] +
        "\r\n\r\n";
    held.back()->Send(get + get + get);
  }
  // Every reply has begun (or its connection gave way to newer ones near the cap).
  for (auto& h : held) ASSERT_TRUE(h->HeardBack());
  const long grown = testsupport::RssAnonKiB() - before;
  EXPECT_LT(grown, 32 * 1024) << grown << " KiB";
}

// The tree as served: the document, its joined scripts and styles, fonts and images;
// every file the document names is there, and the scripts and styles are one file each.
TEST(UIFiles, HoldTheShellAndEveryFileItNames) {
  util::EmbeddedTree tree(UIFiles());
  const util::EmbeddedFile* index = tree.Find("index.html");
  ASSERT_NE(index, nullptr);
  std::vector<std::string> named;
  for (std::string_view attr : {" href=\"", " src=\"", " srcset=\""}) {
    for (size_t at = index->data.find(attr); at != std::string_view::npos;
         at = index->data.find(attr, at + 1)) {
      size_t start = at + attr.size();
      std::string_view value = index->data.substr(start, index->data.find('"', start) - start);
      // A srcset lists "file 1x, file 2x".
      for (std::string_view part : util::Split(value, ",")) {
        std::string_view file = util::TrimSpace(part).substr(0, util::TrimSpace(part).find(' '));
        if (!file.starts_with("#") && file.find(':') == std::string_view::npos) {
          named.emplace_back(file);
        }
      }
    }
  }
  EXPECT_EQ(std::count_if(named.begin(), named.end(),
                          [](const std::string& f) { return f.ends_with(".js"); }),
            1);
  EXPECT_EQ(std::count_if(named.begin(), named.end(),
                          [](const std::string& f) { return f.ends_with(".css"); }),
            1);
  for (const std::string& file : named) {
    SCOPED_TRACE(file);
    const util::EmbeddedFile* f = tree.Find(file);
    ASSERT_NE(f, nullptr);
    EXPECT_FALSE(f->data.empty());
  }
  EXPECT_NE(tree.Find("bundle.js"), nullptr);
  EXPECT_NE(tree.Find("fonts/OFL-Geist.txt"), nullptr);
  EXPECT_TRUE(tree.IsFolder("fonts"));
  EXPECT_EQ(tree.Find("app.js"), nullptr);
}

}  // namespace
}  // namespace th::web
