// `instance.transfer.*`: reading the summary of an uploaded handover pack, exporting a
// server as a pack and importing an uploaded pack as a new server. The export and the
// import run as background tasks whose ids these operations return.
#include <fmt/format.h>

#include <filesystem>

#include "inst/instance.h"
#include "inst/manager.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "transfer/export.h"
#include "transfer/import.h"
#include "transfer/manifest.h"
#include "util/files.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace fs = std::filesystem;

namespace {

// One argument set shared by export and import. Export reads inst, full, mode and dest; import
// reads file, name, xmxMb, port, eula, javaMajor and root.
struct transferArgs {
  std::string inst, file, name, mode, dest, root;
  bool full = false, eula = false;
  int64_t xmxMb = 0, port = 0, javaMajor = 0;
};
void FromArgs(ops::ArgReader& in, transferArgs* out) {
  in.Get("inst", &out->inst)
      .Get("file", &out->file)
      .Get("name", &out->name)
      .Get("full", &out->full)
      .Get("mode", &out->mode)
      .Get("dest", &out->dest)
      .Get("xmxMb", &out->xmxMb)
      .Get("port", &out->port)
      .Get("eula", &out->eula)
      .Get("javaMajor", &out->javaMajor)
      .Get("root", &out->root);
}

// The single argument of instance.transfer.scan.
struct fileArgs {
  std::string file;
};
void FromArgs(ops::ArgReader& in, fileArgs* out) { in.Get("file", &out->file); }

// Callers that may name a folder on this computer: local people and local programs.
bool MayChooseFolder(const Caller& c) {
  // Being local is not enough: local calls that arrive through the assistant, game chat, companion
  // or MCP sources may not name a folder either.
  return c.Local && c.Source != kSourceAssistant && c.Source != kSourceGameChat &&
         c.Source != kSourceCompanion && c.Source != kSourceMCP;
}

// Description of the file argument, shared by scan and import.
const std::string kFileDesc = "已上传到缓存目录的交接包文件";

// The confinement of an uploaded pack: directly in the upload folder (compared byte for
// byte after cleaning), still there, and named ".thpack" or ".zip".
Status inUploadDir(const std::string& path) {
  // The folder is the text before the last '/', so a file inside a subfolder of the upload folder
  // does not match. A path with no '/' gets the folder ".".
  const std::string clean = util::CleanPath(path);
  const size_t slash = clean.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : clean.substr(0, slash);
  if (folder != util::CleanPath(transfer::UploadDir())) return Error("交接包文件不在上传文件夹里");
  std::error_code ec;
  // An error from exists counts as absent, so a location that cannot be checked is also reported
  // as 404.
  if (!fs::exists(clean, ec)) return ops::Errorf(404, "交接包文件不在了，请重新上传");
  // When slash is npos, npos + 1 wraps to 0, so base is the whole cleaned path.
  const std::string base = clean.substr(slash + 1);
  const size_t dot = base.rfind('.');
  // The extension is lower-cased, so "pack.ZIP" passes. A name with no dot, or one ending in
  // ".tar.gz" (whose extension is ".gz"), is refused.
  const std::string ext = dot == std::string::npos ? "" : util::ToLowerASCII(base.substr(dot));
  if (ext != ".thpack" && ext != ".zip") return Error("只支持 .thpack 交接包");
  return Ok();
}

}  // namespace

void cat::transferOps() {
  auto self = shared_from_this();

  reg->Register(ops::Op{
      .Name = "instance.transfer.scan",
      .Title = "读交接包摘要",
      .Desc = "读上传到缓存目录的 .thpack "
              "交接包，返回包里是什么：核心、版本、世界大小、模组/插件数量、导出时间。导入向导用。",
      .Params = Object({{"file", String(kFileDesc)}}, {"file"}),
      .Level = Level::R,
      .NoLog = true,
      .Run = [](const Context&, const Caller&, const Args& args) -> Output {
        // Summarize is reached only for a file that passed inUploadDir.
        auto a = bind<fileArgs>(args);
        if (!a) return a.error();
        if (Status s = inUploadDir(a->file); !s) return s.error();
        auto sum = transfer::Summarize(a->file);
        if (!sum) return sum.error();
        OrderedJson out{{"file", a->file}};
        const OrderedJson summary = transfer::SummaryJSON(*sum);
        // The summary's keys are appended after "file" in their own order, which gives one flat
        // object.
        for (auto it = summary.begin(); it != summary.end(); ++it) out[it.key()] = it.value();
        return out;
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.transfer.export",
      .Title = "导出交接包",
      .Desc =
          "把实例打包成 .thpack 交接包发给接手的人（存档、配置、模组全保留，默认不含核心 jar）："
          "世界 + server.properties + mods/plugins + config + 白名单/OP 名单 + eula.txt。"
          "默认瘦身模式，对方导入时自动重新下载核心；full 为 true "
          "时连核心一起带。返回任务编号（进度见 task.get）。",
      .Params = withInst(
          {{"full", Boolean("完整模式：连服务端核心一起打包（对方导入时就不用再下载）")},
           {"mode", String("这个包给谁：handover 交给下一任服主（默认）；distributable "
                           "发给朋友，让他照着开一台。"
                           "包里的东西一样，只是对方看到的说法不同")},
           {"dest", String("导出到哪个文件夹（空 = Tarnhold 数据缓存目录）；仅本机的请求能指定")}}),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        // The preview refuses unless the status is exactly "stopped". The summary names the core
        // and version; the content row and warning are fixed text.
        auto a = bind<transferArgs>(args);
        if (!a) return a.error();
        auto in = self->get(a->inst);
        if (!in) return in.error();
        const std::string state = (*in)->Status();
        // Any other status, a starting server included, gives code 400.
        if (state != "stopped") return ops::Errorf(400, "交接前请先停止服务器");
        return ops::Plan{
            .Summary = fmt::format(
                "把「{}」打包成交接包（{} {}，{}）", a->inst, (*in)->Core, (*in)->MC,
                a->full ? "完整模式（核心一并打包）" : "瘦身模式（核心导入时重新下载）"),
            .Changes = {{.What = "交接包内容",
                         .After =
                             "世界、server.properties 和核心自己的配置（spigot.yml "
                             "等）、mods/plugins、config、"
                             "kubejs 等脚本文件夹、白名单/OP 名单、eula.txt；不含 logs 和崩溃报告，"
                             "清单之外的文件不带（任务日志里会列出来）"}},
            .Warning =
                "交接包含玩家数据（存档、白名单）。交接前请征得服务器成员同意。配置文件里写着的密码"
                "（如 server.properties 的 RCON 密码、插件配置里的数据库密码和令牌）也会原样交出去",
            .Pre = {{"服务器状态", state}},
        };
      },
      .Run = [self](const Context&, const Caller& caller, const Args& args) -> Output {
        auto a = bind<transferArgs>(args);
        if (!a) return a.error();
        // For any other caller dest becomes empty, which the dest parameter describes as the data
        // cache folder.
        if (!MayChooseFolder(caller)) a->dest.clear();
        // Mgr can be null before the manager is ready, so it is checked before being dereferenced.
        if (self->Mgr == nullptr) return ops::Errorf(500, "实例管理器还没有准备好");
        // ExportAsync yields a task id, and its errors are returned unchanged.
        auto id = transfer::ExportAsync(
            *self->Mgr, {.Name = a->inst, .Full = a->full, .Mode = a->mode, .Dest = a->dest});
        if (!id) return id.error();
        return OrderedJson{{"taskId", *id}};
      },
  });

  // This op has no Preview; the call goes straight to Run.
  reg->Register(ops::Op{
      .Name = "instance.transfer.import",
      .Title = "导入交接包",
      .Desc =
          "从已上传的 .thpack 交接包创建实例：存档、配置、模组全保留。瘦身的包按清单重新下载核心，"
          "完整模式（包里带核心）不再联网下载。返回任务编号（进度见 task.get）。",
      .Params = Object(
          {{"file", String(kFileDesc)},
           {"name", createFields().at("name")},
           {"xmxMb", Integer("最大内存 MB；0 = 沿用包里原来分配的")},
           {"port", Integer("端口；0 = 沿用包内 server.properties 的端口；给了且与包内不同则改写")},
           {"eula", Boolean("Minecraft EULA（包里已同意过时不用再勾）")},
           {"javaMajor",
            Integer("Java 大版本；0 = 包里原来用的那个，包里没写就按 Minecraft 版本选")},
           {"root", String("自定义存放根目录（仅本机生效）")}},
          {"file", "name"}),
      .Level = Level::H,
      .Run = [self](const Context&, const Caller& caller, const Args& args) -> Output {
        auto a = bind<transferArgs>(args);
        if (!a) return a.error();
        // Confinement is checked before Summarize, so only packs in the upload folder are read.
        if (Status s = inUploadDir(a->file); !s) return s.error();
        // Summarizing before the task starts lets an unreadable pack fail the call with no task
        // created; the summary also fills the "pack" part of the reply.
        auto sum = transfer::Summarize(a->file);
        if (!sum) return sum.error();
        // Callers that are not on this computer lose root, so it reaches ImportAsync empty.
        if (!caller.Local) a->root.clear();
        if (self->Mgr == nullptr) return ops::Errorf(500, "实例管理器还没有准备好");
        auto id = transfer::ImportAsync(*self->Mgr, a->file,
                                        {.Name = a->name,
                                         .XmxMB = a->xmxMb,
                                         .Port = a->port,
                                         .EULA = a->eula,
                                         .JavaMajor = a->javaMajor,
                                         .Root = a->root});
        if (!id) return id.error();
        // "pack" describes the pack as read before the import, not the instance the task will
        // create.
        return OrderedJson{{"taskId", *id},
                           {"pack",
                            {{"name", sum->Name},
                             {"core", sum->Core},
                             {"mc", sum->MC},
                             {"build", sum->Build},
                             {"mods", sum->Mods},
                             {"plugins", sum->Plugins},
                             {"full", sum->Full}}}};
      },
  });
}

}  // namespace th::ops::catalog
