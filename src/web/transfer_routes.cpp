// The handover-pack routes: export, the upload of a pack with its check, and import.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "transfer/export.h"
#include "transfer/import.h"
#include "transfer/manifest.h"
#include "util/clock.h"
#include "util/files.h"
#include "util/text.h"
#include "web/call.h"
#include "web/exchange.h"
#include "web/server.h"
#include "web/upload.h"

namespace th::web {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kPackLimit = uint64_t{8} << 30;
constexpr std::string_view kPackTooLarge =
    "这个交接包超过了 8 GB 的上限，导不进来。存档这么大的服务器，把整个服务器文件夹拷到这台电脑上，"
    "再到「新建服务器」页选「接管已有服务器」。";

// The extension of a base name in lower case ("" without one).
std::string LowerExt(const std::string& base) {
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? "" : util::ToLowerASCII(base.substr(dot));
}

// A client's file name as a message shows it: at most 40 characters, then "…".
std::string ShortName(const std::string& base) {
  std::string text = util::ToValidUTF8(base);
  if (util::RuneCount(text) <= 40) return text;
  return std::string(util::TruncateRunes(text, 40)) + "…";
}

}  // namespace

void Server::transferRoutes() {
  Handle("POST /api/instances/{name}/transfer/export", instBodyRoute("instance.transfer.export"));
  Handle("POST /api/transfer/upload", [this](Exchange& ex) { handleTransferUpload(ex); });
  Handle("POST /api/transfer/import", bodyRoute("instance.transfer.import"));
}

void Server::handleTransferUpload(Exchange& ex) {
  std::unique_ptr<Form> form;  // its temporary files go when the request ends
  Do(ex, "instance.transfer.scan", [&]() -> Result<std::string> {
    auto received = receiveFile(ex, kPackLimit, kPackTooLarge, "缺少交接包文件", options_.upload, &form);
    if (!received) return received.error();
    const FormFile* file = *received;
    const std::string ext = LowerExt(file->fileName());
    if (ext != ".thpack" && ext != ".zip") {
      return Error(fmt::format("只支持 .thpack 交接包（收到 {}）", ShortName(file->fileName())), 400);
    }
    const std::string dir = transfer::UploadDir();
    if (Status s = MakeUploadDir(dir); !s) return s.error();
    transfer::sweepUploads(dir, util::WallClock().Now());
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    auto saved = StoreUpload(*file, dir, nanos.count(),
                             [](int64_t ns) { return fmt::format("{}.thpack", ns); });
    if (!saved) return saved.error();
    const std::string path = *saved;
    if (auto summary = transfer::Summarize(path); !summary) {
      std::error_code ec;
      fs::remove(path, ec);
      return summary.error();
    }
    // The pack stays for the import, which names it by this path.
    return RequestArgs(OrderedJson{{"file", path}});
  });
}

}  // namespace th::web
