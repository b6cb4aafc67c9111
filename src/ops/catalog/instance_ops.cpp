// instanceOps: the instance group in its listing order, with delete and open-folder.
#include <fmt/format.h>

#include "inst/manager.h"
#include "modcart/modcart.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "platform/words.h"

namespace th::ops::catalog {

namespace {

struct deleteArgs {
  std::string inst;
  bool files = false;
};
void FromArgs(ops::ArgReader& in, deleteArgs* out) {
  in.Get("inst", &out->inst).Get("files", &out->files);
}

struct openDirArgs {
  std::string inst;
  std::string sub;
};
void FromArgs(ops::ArgReader& in, openDirArgs* out) {
  in.Get("inst", &out->inst).Get("sub", &out->sub);
}

}  // namespace

// Each call registers its own ops, so this order is the group's listing order.
void cat::instanceOps() {
  instanceListOp();
  instanceCreateOp();
  importOps();
  adoptOps();
  taskOps();
  lifecycleOps();
  instanceDeleteOp();
  instanceOpenDirOp();
  settingsOps();
}

void cat::instanceDeleteOp() {
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "instance.delete",
      .Title = "删除服务器",
      .Desc = "从列表移除实例；files 为 true 时连实例目录一起删掉。服务器必须已停止。",
      .Params = withInst({{"files", Boolean("同时删除实例目录")}}),
      .Level = Level::H,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<deleteArgs>(args);
        if (!a) return a.error();
        // managerAction runs the delete on the manager for the named server and reports the
        // result.
        Output out = self->managerAction(
            a->inst, [&](inst::Manager& m) { return m.Delete(a->inst, a->files); });
        // The server's cart goes with it; a failure there does not fail the delete.
        if (out.ok() && self->ModCart) (void)self->ModCart->ClearAll(a->inst);
        return out;
      },
  });
}

// Local-only and left out of the log. An empty `sub` opens the server folder itself.
void cat::instanceOpenDirOp() {
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "instance.opendir",
      .Title = "打开服务器文件夹",
      .Desc = fmt::format("在主机的{}里打开实例目录，或它下面的 "
                          "mods、plugins、world、logs、crash-reports。",
                          platform::SystemWords().file_manager),
      .Params = withInst({{"sub", String("子目录；空则打开实例目录本身")}}),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = "打开文件夹仅支持在本机操作（远程管理时请在主机上操作）",
      .NoLog = true,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<openDirArgs>(args);
        if (!a) return a.error();
        // The manager decides which subfolders are allowed and opens them.
        return self->managerAction(a->inst,
                                   [&](inst::Manager& m) { return m.OpenDir(a->inst, a->sub); });
      },
  });
}

}  // namespace th::ops::catalog
