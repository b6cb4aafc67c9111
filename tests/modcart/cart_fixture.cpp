/*
 * Sets up each CartTest's mod cart service over a temporary data folder, with API, CDN and
 * download client taken from the fake graph and short pauses. Jars are written with a
 * fabric.mod.json plus an extra entry. Uploads are staged for the owner "srv" through AddLocal.
 */
#include "modcart/cart_fixture.h"

#include "modinfo/jar_writer.h"

namespace th::modcart::testing {

namespace fs = std::filesystem;

void writeMod(const fs::path& path, const Json& fabricModJson, const std::string& extra) {
  fs::create_directories(path.parent_path());
  modinfo::testing::WriteJar(path, {{.name = "fabric.mod.json", .data = fabricModJson.dump()},
                                    {.name = "extra.bin", .data = extra}});
}

// mods_ is only a path and the folder is not created. The service downloads from the graph's CDN.
CartTest::CartTest() : mods_(tmp_.path() / "server" / "mods") { svc_ = open(graph_.cdn()); }

std::shared_ptr<Service> CartTest::open(const std::string& cdn) {
  return New((tmp_.path() / "data").string(), graph_.api(),
             Options{.cdn = cdn,
                     .download_client = graph_.client(),
                     .retry_pause = std::chrono::milliseconds(10),
                     .download_pause = std::chrono::milliseconds(10)});
}

// Each upload gets a new numbered file, so one name can be staged twice. The display name is also
// written as the extra bytes, so files with the same metadata but different names have different
// content. On failure the test is marked failed and an empty LocalFile is returned.
LocalFile CartTest::upload(const std::string& name, const Json& fabricModJson) {
  fs::path up = tmp_.path() / "uploads" / ("u" + std::to_string(++uploads_) + ".upload");
  writeMod(up, fabricModJson, name);
  auto got = svc_->AddLocal("srv", up.string(), name);
  EXPECT_TRUE(got) << got.error().message();
  return got ? got->file : LocalFile{};
}

}  // namespace th::modcart::testing
