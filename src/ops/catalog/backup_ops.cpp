// backupOps: the world-backup operations (list, create, restore, delete).
//
// Each one calls the instance manager's backup functions; their errors pass through
// unchanged (an unknown server too: only the previews look the server up, with 404).
#include "inst/backup.h"
#include "inst/manager.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"

namespace th::ops::catalog {

namespace {

struct backupArgs {
  std::string inst;
  std::string file;
  std::string label;
};
void FromArgs(ops::ArgReader& in, backupArgs* out) {
  in.Get("inst", &out->inst).Get("file", &out->file).Get("label", &out->label);
}

}  // namespace

void cat::backupOps() {
  auto self = shared_from_this();

  reg->Register(ops::Op{
      .Name = "instance.backups.list",
      .Title = "查看备份列表",
      .Desc = "实例的全部备份（文件名、大小、时间），新的在前。",
      .Params = withInst({}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        auto m = self->manager(a->inst);
        if (!m) return m.error();
        auto list = (*m)->ListBackups(a->inst);
        if (!list) return list.error();
        // Like every list the replies do not fill, no backups at all is null.
        OrderedJson out;
        for (const auto& b : *list) out.push_back(inst::ToJson(b));
        return out;
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.backup.create",
      .Title = "立即备份",
      .Desc = "备份世界存档；服务器运行中做热备（暂停自动保存 → 保存 → 压缩 → "
              "恢复）。超出保留份数时删掉最旧的。",
      .Params = withInst({{"label", String("备注，会写进文件名（最多 20 个字）")}}),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<backupArgs>(args);
        if (!a) return a.error();
        auto got = self->get(a->inst);
        if (!got) return got.error();
        return std::optional<ops::Plan>(
            ops::Plan{.Summary = fmt::format("立即备份「{}」的世界", (*got)->Name)});
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<backupArgs>(args);
        if (!a) return a.error();
        auto m = self->manager(a->inst);
        if (!m) return m.error();
        auto made = (*m)->MakeBackup(a->inst, a->label);
        if (!made) return made.error();
        OrderedJson out = OrderedJson::object();
        out["file"] = made->file;
        // Links, pipes, sockets and devices inside the worlds are not in the backup: the
        // reply says so, or a restore would drop them unannounced.
        if (const std::string note = inst::leftOutNote(*made); !note.empty()) out["note"] = note;
        return out;
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.backup.restore",
      .Title = "还原备份",
      .Desc = "用备份覆盖当前世界。服务器必须已停止；还原前自动再备份一次当前世界。",
      .Params = withInst({{"file", String("备份文件名（见 instance.backups.list）")}}, {"file"}),
      .Level = Level::D,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        auto a = bind<backupArgs>(args);
        if (!a) return a.error();
        auto got = self->statusPre(a->inst);
        if (!got) return got.error();
        return std::optional<ops::Plan>(
            ops::Plan{.Summary = fmt::format("把「{}」的世界还原到备份 {}", got->in->Name, a->file),
                      .Warning = "当前世界会被备份覆盖（还原前会自动再备份一次）",
                      .Pre = std::move(got->pre)});
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<backupArgs>(args);
        if (!a) return a.error();
        auto m = self->manager(a->inst);
        if (!m) return m.error();
        auto skipped = (*m)->RestoreBackup(a->inst, a->file);
        if (!skipped) return skipped.error();
        // Files of the zip outside the worlds (server settings, plugins...) are never
        // restored; the reply says so rather than look like a full restore.
        if (*skipped == 0) return OrderedJson("ok");
        return OrderedJson(
            fmt::format("已还原世界；备份里另有 {} 个世界存档以外的文件没有还原", *skipped));
      },
  });

  reg->Register(ops::Op{
      .Name = "instance.backup.delete",
      .Title = "删除备份",
      .Params = withInst({{"file", String("备份文件名")}}, {"file"}),
      .Level = Level::H,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<backupArgs>(args);
        if (!a) return a.error();
        return self->managerCall(
            a->inst, [&](inst::Manager& m) { return m.DeleteBackup(a->inst, a->file); });
      },
  });
}

}  // namespace th::ops::catalog
