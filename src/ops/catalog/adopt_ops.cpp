// `instance.adopt.scan` and `instance.adopt`: reading an existing server folder to fill
// the adoption form, and taking it under management in place as a background task.
// Both are a person's own, and only on this computer: they read folders of this
// computer's disk.
#include <fmt/format.h>

#include "inst/adopt.h"
#include "inst/adopt_scan.h"
#include "inst/manager.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/mc_ops.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "platform/words.h"

namespace th::ops::catalog {

namespace {

// Both adoption ops give this text to callers not on this computer; AccessFor uses LocalMsg in
// place of its default message when it is not empty.
constexpr std::string_view kLocalMsg = "接管已有服务器仅支持在本机操作（要读这台电脑上的文件夹）";

struct scanArgs {
  std::string dir;
};
// Only "dir" is read; any other member is ignored under the binding rules.
void FromArgs(ops::ArgReader& in, scanArgs* out) { in.Get("dir", &out->dir); }

// Deriving from inst::AdoptReq keeps FromArgs in this namespace for lookup, while the bound value
// goes straight to AdoptAsync as an AdoptReq.
struct adoptArgs : inst::AdoptReq {};
void FromArgs(ops::ArgReader& in, adoptArgs* out) {
  in.Get("dir", &out->Dir)
      .Get("name", &out->Name)
      .Get("core", &out->Core)
      .Get("mc", &out->MC)
      .Get("build", &out->Build)
      .Get("launchTarget", &out->LaunchTarget)
      .Get("xmxMb", &out->XmxMB)
      .Get("javaMajor", &out->JavaMajor)
      .Get("javaPath", &out->JavaPath)
      .Get("eula", &out->EULA);
}

// The name, core, xmxMb and eula schemas are taken from createFields; at throws if one of those
// keys is missing there. Five members are required.
ops::Schema AdoptParams() {
  const ops::Properties& f = createFields();
  return Object(
      {
          {"dir", String("服务器所在的文件夹")},
          {"name", f.at("name")},
          {"core", f.at("core")},
          {"mc", String("Minecraft 版本（代理端填它自己的版本）")},
          {"build", String("构建号或加载器版本，可以不填")},
          {"launchTarget", String("启动方式：instance.adopt.scan 给出的候选之一")},
          {"xmxMb", f.at("xmxMb")},
          {"javaMajor", Integer("Java 大版本；0 表示按 Minecraft 版本自动选")},
          {"javaPath", String(fmt::format("用 java.list 里的哪一个 {}；空串自动选",
                                          platform::SystemWords().java_program))},
          {"eula", f.at("eula")},
      },
      {"dir", "name", "core", "mc", "launchTarget"});
}

}  // namespace

void cat::adoptOps() {
  // Each Run lambda holds this shared pointer, so the catalog stays alive as long as the
  // registered operations can run.
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "instance.adopt.scan",
      .Title = "识别已有的服务器文件夹",
      .Desc =
          "只读地看一遍文件夹，认出服务端的类型、版本、启动文件和原来分的内存，给接管的表单预填。",
      .Params = Object({{"dir", String("服务器所在的文件夹")}}, {"dir"}),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = std::string(kLocalMsg),
      .NoLog = true,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<scanArgs>(args);
        if (!a) return a.error();
        // The manager is checked on every call, not at registration, so a call before it is ready
        // gets a 500.
        if (self->Mgr == nullptr) return ops::Errorf(500, "实例管理器还没有准备好");
        auto scan = self->Mgr->ScanAdopt(a->dir);
        if (!scan) return scan.error();
        return inst::AdoptScanJSON(*scan);
      },
  });
  reg->Register(ops::Op{
      .Name = "instance.adopt",
      .Title = "接管已有服务器",
      .Desc = "把一个已有的服务器文件夹就地登记成实例（不搬文件，不改存档和配置；原来的 run.bat "
              "先备份），返回任务编号。没有合适的 Java 时在后台下载便携版。",
      .Params = AdoptParams(),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = std::string(kLocalMsg),
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<adoptArgs>(args);
        if (!a) return a.error();
        if (self->Mgr == nullptr) return ops::Errorf(500, "实例管理器还没有准备好");
        // An empty javaPath leaves the choice to the manager. Otherwise the path must be one
        // knownJava accepts for the given major, and the value it returns replaces what the caller
        // wrote.
        if (!a->JavaPath.empty()) {
          auto known = knownJava(*self, static_cast<int>(a->JavaMajor), a->JavaPath);
          if (!known) {
            return ops::Errorf(400, "{} 不是已知的 Java {}（见 java.list）", a->JavaPath,
                               a->JavaMajor);
          }
          a->JavaPath = *known;
        }
        // Only the task id is returned; the adoption itself runs in the background under that id.
        auto id = self->Mgr->AdoptAsync(*a);
        if (!id) return id.error();
        return OrderedJson{{"taskId", *id}};
      },
  });
}

}  // namespace th::ops::catalog
