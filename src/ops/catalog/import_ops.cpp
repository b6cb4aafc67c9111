// `instance.import` and `instance.import.pending`: a new server from an uploaded modpack
// or ready-made server archive, and the user's decisions on the files such an import
// could not fetch by itself. The imports run as tasks of the modpack importer.
#include <fmt/format.h>

#include <filesystem>

#include "app/cfkey.h"
#include "app/paths.h"
#include "inst/create.h"
#include "modpack/import_pack.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "tasks/records.h"
#include "util/files.h"

namespace th::ops::catalog {

namespace fs = std::filesystem;

namespace {

// The creation request's fields plus the path of the uploaded file. bindCreateReq fills the
// inherited fields.
struct importArgs : inst::CreateReq {
  std::string file;
};
void FromArgs(ops::ArgReader& in, importArgs* out) {
  in.Get("file", &out->file);
  bindCreateReq(in, out);
}

// Derives from PendingAction so that a list of these converts to PendingActions by slicing.
struct actionArgs : modpack::PendingAction {};
void FromArgs(ops::ArgReader& in, actionArgs* out) {
  in.Get("id", &out->id)
      .Get("act", &out->act)
      .Get("path", &out->path)
      .Get("url", &out->url)
      .Get("ack", &out->ack);
}
struct pendingArgs {
  std::string taskId;
  std::vector<actionArgs> items;
};
void FromArgs(ops::ArgReader& in, pendingArgs* out) {
  in.Get("taskId", &out->taskId).Get("items", &out->items);
}

// The "note" key is left out when the note is empty.
OrderedJson OutcomeJSON(const modpack::ResolveOutcome& o) {
  OrderedJson j{{"id", o.id}, {"path", o.path}, {"act", o.act}, {"ok", o.ok}};
  if (!o.note.empty()) j["note"] = o.note;
  return j;
}

}  // namespace

void cat::importOps() {
  auto self = shared_from_this();
  const ops::Properties& create = createFields();
  ops::Properties params = {
      {"file", String("已上传到缓存目录的整合包文件")},
      {"localSource", String("本地来源目录（可选）：用户还留着的老服务器目录，"
                             "待决文件凡在这里有的按原样保留，不要求线上匹配"
                             "（仅本机生效）")}};
  // Copies these creation fields from the shared create schema into this op's parameters.
  for (const char* key :
       {"name", "xmxMb", "port", "eula", "onlineMode", "allowFlight", "motd", "root"}) {
    params.emplace(key, create.at(key));
  }
  reg->Register(ops::Op{
      .Name = "instance.import",
      .Title = "导入整合包",
      .Desc = "从已上传的 Modrinth / CurseForge 整合包创建实例（核心、版本、加载器由整合包决定），"
              "返回任务编号。没有清单、但是 mods、plugins、server.properties 或服务端 jar "
              "的压缩包，按现成服务端解压，核心和版本用接管已有服务器的同一套识别。",
      .Params = Object(std::move(params), {"file"}),
      .Level = Level::H,
      .Run = [self](const Context&, const Caller& caller, const Args& args) -> Output {
        auto a = bind<importArgs>(args);
        if (!a) return a.error();
        // The cleaned path's parent must equal the upload folder exactly. For example,
        // cache/import/a.zip passes, while cache/import/x/a.zip or any path outside that folder is
        // rejected.
        const std::string clean = util::CleanPath(a->file);
        const std::string upload =
            util::CleanPath((fs::path(app::DataDir()) / "cache" / "import").string());
        if (fs::path(clean).parent_path().string() != upload) {
          return Error("整合包文件不在上传文件夹里");
        }
        // This check comes after the path check, and on this error the uploaded file is kept.
        if (!self->Imports) return ops::Errorf(500, "实例管理器还没有准备好");
        // Deletes the uploaded file when parsing or starting the import fails; a failed delete is
        // ignored. A started import does not delete it here.
        auto remove = [&] {
          std::error_code ec;
          fs::remove(clean, ec);
        };
        auto pack = modpack::Parse(clean, self->Imports->policy());
        if (!pack) {
          remove();
          return pack.error();
        }
        // Remote callers lose LocalSource and Root, so only a local caller can point the import at
        // host folders.
        if (!caller.Local) {
          a->LocalSource.clear();
          a->Root.clear();
        }
        auto id = self->Imports->ImportModpackAsync(*pack, app::CFKey(), *a);
        if (!id) {
          remove();
          return id.error();
        }
        // "files" counts the direct files and the CurseForge references together. "pending" counts
        // the files the import cannot fetch by itself.
        return OrderedJson{{"taskId", *id},
                           {"pack",
                            {{"name", pack->Name},
                             {"mc", pack->MC},
                             {"core", pack->Core},
                             {"loader", pack->Loader},
                             {"format", pack->Format},
                             {"files", pack->Files.size() + pack->CFRefs.size()},
                             {"pending", pack->Pending.size()}}}};
      },
  });

  // Each action needs "id" and "act". "path" is used with local and "url" with trust, and their
  // length limits are set here.
  ops::Schema action = Object(
      {{"id", String("待决文件编号（p1、p2…）")},
       {"act", String("处理方式：skip 跳过、local 用本地文件代替、trust 信任站点后下载")
                   .OneOf({"skip", "local", "trust"})},
       {"path", String("act=local：本地文件路径，或目录路径（按待决文件的相对路径和 mods "
                       "下的同名文件找）")
                    .Len(0, 300)},
       {"url",
        String("act=trust：从候选地址的哪一条下载（要和待决记录里列出的一致）").Len(0, 2000)},
       {"ack",
        Boolean("act=trust：用户已读过风险说明、确认信任这个站点（每个站点第一次必须确认）")}},
      {"id", "act"});
  reg->Register(ops::Op{
      .Name = "instance.import.pending",
      .Title = "处理导入的待决文件",
      .Desc =
          "整合包导入完成后的待决文件（白名单外的下载地址、缺校验值、下载后校验不符、CurseForge "
          "未解析）逐个处置：skip 跳过并记录、local "
          "用本地已有的文件或手动指定的文件原样代替（不校验）、trust "
          "确认信任自定义站点后下载（必须 https、公网，下载后过 SHA-1 "
          "校验）。处置成功的那几项移出清单，失败的留在清单里；一批里单项失败不影响其他项。",
      .Params = Object(
          {{"taskId", String("导入任务编号（GET /api/tasks/{id} 的 pending 字段列有待决文件）")},
           {"items", Array("一批处置动作", std::move(action)).MaxLen(50)}},
          {"taskId", "items"}),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = "处理导入的待决文件仅支持在本机操作（要读、要收这台电脑上的文件）",
      .Run = [self](const Context& ctx, const Caller&, const Args& args) -> Output {
        auto a = bind<pendingArgs>(args);
        if (!a) return a.error();
        if (!self->Imports) return ops::Errorf(500, "实例管理器还没有准备好");
        // Slices each parsed item down to the importer's PendingAction.
        std::vector<modpack::PendingAction> actions(a->items.begin(), a->items.end());
        // Passes the request's stop token so the resolution can be cancelled. The first list holds
        // the outcomes and the second the items still pending.
        auto got = self->Imports->ResolveImportPending(ctx.stop, a->taskId, actions);
        if (!got) {
          // Maps a missing task to 404 by matching the start of the importer's message, so
          // rewording that message changes the status. Other errors pass through unchanged.
          if (got.error().message().starts_with("没有这个任务"))
            return ops::Errorf(404, "任务不存在");
          return got.error();
        }
        OrderedJson resolved = OrderedJson::array(), pending = OrderedJson::array();
        // Each handled item becomes an outcome object, and each item still pending goes through
        // tasks::ToJson.
        for (const auto& o : got->first) resolved.push_back(OutcomeJSON(o));
        for (const auto& it : got->second) pending.push_back(tasks::ToJson(it));
        return OrderedJson{{"resolved", resolved}, {"pending", pending}};
      },
  });
}

}  // namespace th::ops::catalog
