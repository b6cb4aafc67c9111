// `task.list` and `task.get`: the background tasks of this run.
#include "inst/manager.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/registry.h"
#include "tasks/manager.h"

namespace th::ops::catalog {

namespace {

// The only argument of task.get; an id that matches no task gives 404.
struct taskArgs {
  std::string id;
};
void FromArgs(ops::ArgReader& in, taskArgs* out) { in.Get("id", &out->id); }

}  // namespace

void cat::taskOps() {
  // self is captured by each closure so that Mgr is read at call time, not at registration.
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "task.list",
      .Title = "查看后台任务",
      .Desc = "本次运行的新建实例、整合包导入、接管已有服务器、Java 下载、交接包导入导出任务，"
              "按创建时间从新到旧排列，包含已完成与失败的任务。每个任务只给摘要（标题、是否结束、"
              "当前进度、出错原因、告警条数），步骤、日志和告警明细用 task.get 查。",
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args&) -> Output {
        OrderedJson out = OrderedJson::array();
        // Before a manager is set the list is empty, not an error.
        if (self->Mgr == nullptr) return out;
        // Each entry is built from the summaries that List returns, in the order List gives them.
        for (const auto& s : self->Mgr->Tasks().List()) out.push_back(tasks::ToJson(s));
        return out;
      },
  });
  reg->Register(ops::Op{
      .Name = "task.get",
      .Title = "查看任务进度",
      .Desc = "新建实例、导入整合包、接管已有服务器、换 Java、交接包导入导出的后台任务："
              "各步骤状态、下载进度、日志、告警。",
      .Params = Object({{"id", String("任务编号")}}, {"id"}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<taskArgs>(args);
        if (!a) return a.error();
        std::shared_ptr<tasks::Task> t;
        // A missing manager and an unknown id both end in the same 404.
        if (self->Mgr != nullptr) t = self->Mgr->Tasks().Get(a->id);
        if (!t) return ops::Errorf(404, "任务不存在");
        // The reply is built from the task's snapshot, not from the live task.
        return tasks::ToJson(t->Snapshot());
      },
  });
}

}  // namespace th::ops::catalog
