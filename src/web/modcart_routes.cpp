// The mod-cart routes. The cart routes carry the instance, when there is one, in the
// query or the body; the local-jar upload stores the jar only for the length of its
// request (the cart keeps its own copy).

#include <filesystem>

#include "app/paths.h"
#include "transfer/import.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "web/call.h"
#include "web/exchange.h"
#include "web/query.h"
#include "web/server.h"
#include "web/upload.h"

namespace th::web {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kJarLimit = uint64_t{256} << 20;
constexpr std::string_view kJarTooLarge =
    "这个文件超过了 256 MB 的上限，放不进清单。可以等服务器建好以后，自己把它拷进服务器的文件夹。";

}  // namespace

void Server::modcartRoutes() {
  auto query = [this](std::string_view op, std::vector<std::string_view> keys) {
    return [this, op = std::string(op), keys = std::move(keys)](Exchange& ex) {
      Do(ex, op, [&ex, &keys]() { return RequestArgs(queryMap(ex, keys)); });
    };
  };
  Handle("GET /api/modcart/search", [this](Exchange& ex) {
    Do(ex, "modcart.search", [&ex]() -> Result<std::string> {
      OrderedJson a = queryMap(ex, {"q", "inst", "core", "mc", "category"});
      if (Status s = AddIntQuery(ex, "offset", "参数 offset 应为整数", &a); !s) return s.error();
      return RequestArgs(a);
    });
  });
  Handle("GET /api/modcart", query("modcart.list", {"inst", "core", "mc"}));
  Handle("POST /api/modcart", bodyRoute("modcart.add"));
  Handle("POST /api/modcart/remove", bodyRoute("modcart.remove"));
  Handle("POST /api/modcart/clear", bodyRoute("modcart.clear"));
  Handle("POST /api/modcart/local", [this](Exchange& ex) { handleModcartLocal(ex); });
  Handle("POST /api/modcart/local/remove", bodyRoute("modcart.local.remove"));
  Handle("GET /api/modcart/deps", query("modcart.deps", {"inst", "core", "mc"}));
  Handle("POST /api/instances/{name}/modcart/install", instBodyRoute("modcart.install"));
  Handle("GET /api/instances/{name}/mods/deps", instRoute("instance.mods.deps"));
}

void Server::handleModcartLocal(Exchange& ex) {
  std::unique_ptr<Form> form;  // its temporary files go when the request ends
  std::string stored;
  Do(ex, "modcart.local.add", [&]() -> Result<std::string> {
    auto received = receiveFile(ex, kJarLimit, kJarTooLarge, "没有收到文件", options_.upload, &form);
    if (!received) return received.error();
    const FormFile* file = *received;
    const std::string dir = (fs::path(app::CacheDir()) / "modcart-upload").string();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error("保存上传文件失败", 500);
    transfer::sweepUploads(dir, util::WallClock().Now());
    const std::string path = (fs::path(dir) / (util::RandomHex(12) + ".upload")).string();
    if (Status s = file->SaveAs(path, true); !s) return Error("保存上传文件失败", 500);
    stored = path;
    OrderedJson a{{"file", path}, {"fileName", file->fileName()}};
    for (const char* key : {"inst", "core", "mc"}) {
      std::string v = FormValue(*form, ex, key);
      if (!v.empty()) a[key] = std::move(v);
    }
    return RequestArgs(a);
  });
  // The cart took its own copy, or refused the jar: either way this one goes.
  if (!stored.empty()) {
    std::error_code ec;
    fs::remove(stored, ec);
  }
}

}  // namespace th::web
