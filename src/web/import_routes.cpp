// The modpack upload and the user's decisions on the pending files of a modpack import.

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "app/paths.h"
#include "ops/error.h"
#include "ops/raw_json.h"
#include "transfer/import.h"
#include "util/clock.h"
#include "web/call.h"
#include "web/exchange.h"
#include "web/query.h"
#include "web/server.h"
#include "web/upload.h"

namespace th::web {

namespace fs = std::filesystem;

namespace {

// 4 << 30 bytes is 4 GiB, the size named in the refusal message below.
constexpr uint64_t kModpackLimit = uint64_t{4} << 30;
constexpr std::string_view kModpackTooLarge = "这个整合包超过了 4 GB 的上限，导不进来。";

// One pending-file decision as the import takes it: the known keys only, the empty
// texts and a false acknowledgement left out.
Result<ops::RawValue> Decision(const ops::RawValue& item) {
  // A null item becomes an empty object instead of an error.
  ops::RawValue out = ops::RawValue::Object();
  if (item.is_null()) return out;
  if (!item.is_object()) return Error("items 的每一项都应是对象");
  // Only these four keys are copied; any other key is dropped, and so is an empty string.
  for (const char* key : {"id", "act", "path", "url"}) {
    const ops::RawValue* v = item.Find(key);
    if (v == nullptr || v->is_null()) continue;
    if (!v->is_string()) return Error(fmt::format("{} 应为字符串", key));
    if (!v->text.empty()) out.Set(key, *v);
  }
  if (const ops::RawValue* ack = item.Find("ack"); ack != nullptr && !ack->is_null()) {
    if (ack->kind != ops::RawValue::Kind::kBool) return Error("ack 应为 true 或 false");
    // A false ack is left out, so the import sees only an acknowledgement that was given.
    if (ack->boolean) out.Set("ack", *ack);
  }
  return out;
}

}  // namespace

void Server::handleImportModpack(Exchange& ex) {
  std::unique_ptr<Form> form;  // its temporary files go when the request ends
  // Holds the saved path once StoreUpload succeeded, so the pack can be removed after a refusal.
  std::string stored;
  Do(ex, "instance.import", [&]() -> Result<std::string> {
    auto received = receiveFile(ex, kModpackLimit, kModpackTooLarge, "缺少整合包文件", options_.upload, &form);
    if (!received) return received.error();
    const FormFile* file = *received;
    std::string base = file->fileName();
    // Falls back to a fixed name when the client sent no usable name.
    if (base.empty() || base == ".") base = "modpack.zip";
    const std::string dir = (fs::path(app::CacheDir()) / "import").string();
    if (Status s = MakeUploadDir(dir); !s) return s.error();
    transfer::sweepUploads(dir, util::WallClock().Now());
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    // The lambda builds the stored name from a millisecond count and the client's name, e.g. 123
    // and pack.zip give "123-pack.zip".
    auto saved = StoreUpload(*file, dir, millis.count(),
                             [&base](int64_t ms) { return fmt::format("{}-{}", ms, base); });
    if (!saved) return saved.error();
    const std::string path = *saved;
    // Set only after a successful save, so the cleanup below never touches a path that was not
    // written.
    stored = path;
    auto text = [&](std::string_view key) { return FormValue(*form, ex, key); };
    // An absent or non-decimal field takes the fallback: xmxMb "abc" gives 4096.
    auto number = [&](std::string_view key, int64_t fallback) {
      return ParseDecimal(text(key)).value_or(fallback);
    };
    // The boolean fields are true only for the exact text "true"; "TRUE" or "1" give false.
    return RequestArgs(OrderedJson{{"file", path},
                                   {"name", text("name")},
                                   {"xmxMb", number("xmxMb", 4096)},
                                   {"port", number("port", 25565)},
                                   {"eula", text("eula") == "true"},
                                   {"onlineMode", text("onlineMode") == "true"},
                                   {"allowFlight", text("allowFlight") == "true"},
                                   {"motd", text("motd")},
                                   {"root", text("root")},
                                   {"localSource", text("localSource")}});
  });
  // The import owns the pack only once it started; a refusal leaves it to nobody.
  if (!stored.empty() && ex.res.status != 200) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing; the file is then left behind.
    fs::remove(stored, ec);
  }
}

void Server::handleImportPending(Exchange& ex) {
  Do(ex, "instance.import.pending", [&ex]() -> Result<std::string> {
    // Any failure to read the body or its items becomes a 400 that carries the cause's message.
    auto unreadable = [](const Error& cause) {
      return ops::Wrapf(400, cause, "请求读不懂: {}", cause.message());
    };
    Result<ops::RawValue> body = ReadBodyObject(ex, kMaxJSONBody);
    if (!body) return unreadable(body.error());
    ops::RawValue args = ops::RawValue::Object();
    // With items absent or null, the arguments carry no items key at all.
    if (const ops::RawValue* items = body->Find("items"); items != nullptr && !items->is_null()) {
      if (items->kind != ops::RawValue::Kind::kArray) return unreadable(Error("items 应为列表"));
      ops::RawValue list;
      list.kind = ops::RawValue::Kind::kArray;
      for (const ops::RawValue& item : items->items) {
        Result<ops::RawValue> d = Decision(item);
        // One malformed item rejects the whole request.
        if (!d) return unreadable(d.error());
        list.items.push_back(std::move(*d));
      }
      args.Set("items", std::move(list));
    }
    const std::string task = ex.PathValue("taskId");
    // The task comes from the path and is checked only after the body was read.
    if (task.empty()) return Error("缺少任务编号", 400);
    args.Set("taskId", ops::RawValue::String(task));
    return ops::EncodeRaw(args);
  });
}

}  // namespace th::web
