// javaSetOp: instance.java.set, which switches a server to another Java major, with a
// background "java" task that downloads a portable runtime when none is known.
#include <fmt/format.h>

#include <thread>

#include "inst/instance.h"
#include "inst/manager.h"
#include "java/download.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/mc_ops.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "platform/words.h"
#include "tasks/manager.h"
#include "util/thread_start.h"

namespace th::ops::catalog {

namespace {

// An empty `path` lets knownJava choose a Java of the given major.
struct javaArgs {
  std::string inst;
  int major = 0;
  std::string path;
};
void FromArgs(ops::ArgReader& in, javaArgs* out) {
  in.Get("inst", &out->inst).Get("major", &out->major).Get("path", &out->path);
}

// A given path that names no Java of that major the program lists.
Error unknownJava(const javaArgs& a) {
  // A 400 error that names both the given path and the major.
  return ops::Errorf(400, "{} 不是已知的 Java {}（见 java.list）", a.path, a.major);
}

// The task's thread: obtain the runtime, then switch the server to it. Its failures are
// reported only through the task.
void prepareJava(std::shared_ptr<tasks::Task> task, std::stop_token stop, inst::Manager* mgr,
                 java::Downloader* downloader, std::string name, int major) {
  // Step 0 obtains the runtime and step 1 switches the server to it, matching the two steps the
  // task was created with. A failure at either step ends the task through Fail.
  task->StartStep(0);
  // Ensure gets the stop token, so cancelling the task can stop the download. Its log and progress
  // go to the task.
  auto exe = downloader->Ensure(stop, major, task->LogFn(),
                                task->ProgressFn(fmt::format("下载 Java {}", major)));
  if (!exe) return task->Fail(exe.error());
  task->StartStep(1);
  if (Status s = mgr->SetJava(name, major, *exe); !s) return task->Fail(s.error());
  task->Logf("已换成 Java {}：{}（下次启动生效）", major, *exe);
  // Finishes with the server's name as the task's result.
  task->Finish(name);
}

}  // namespace

void cat::javaSetOp() {
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "instance.java.set",
      .Title = "给服务器换 Java",
      .Desc = "换成指定大版本的 Java，下次启动生效。本机或 Tarnhold "
              "已经有这个版本就直接换；没有的话在后台下载便携版（不改系统环境），返回任务编号（进度"
              "见 task.get）。path 可以指定用哪一个（必须是 java.list 里列出来的）。",
      .Params = withInst({{"major", Integer("Java 大版本，如 8、17、21").Range(8, 30)},
                          {"path", String(fmt::format("用 java.list 里的哪一个 {}；空串自动选",
                                                      platform::SystemWords().java_program))
                                       .Len(0, 500)}},
                         {"major"}),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        // Follows the same three cases as Run: a known Java shows its path, a given but unknown
        // path is an error, and otherwise the plan notes a background download.
        auto a = bind<javaArgs>(args);
        if (!a) return a.error();
        auto in = self->get(a->inst);
        if (!in) return in.error();
        inst::JavaView now = (*in)->JavaSnapshot();
        std::string after = fmt::format("Java {}", a->major);
        if (auto known = knownJava(*self, a->major, a->path)) {
          after += "（" + *known + "）";
        } else if (!a->path.empty()) {
          return unknownJava(*a);
        } else {
          after += "（本机没有，先在后台下载便携版，约 50 MB）";
        }
        ops::Plan plan{
            .Summary = fmt::format("把「{}」换成 Java {}（下次启动生效）", (*in)->Name, a->major),
            .Changes = {{.What = "Java",
                         .Before = fmt::format("Java {}（{}）", now.JavaMajor, now.JavaPath),
                         .After = after}},
            .Pre = {{"Java", now.JavaPath}},
        };
        // Warns whenever the server is not stopped.
        if ((*in)->Status() != "stopped") plan.Warning = "服务器正在运行：换了 Java 要重启才生效";
        return std::optional<ops::Plan>(std::move(plan));
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<javaArgs>(args);
        if (!a) return a.error();
        auto in = self->get(a->inst);
        if (!in) return in.error();
        const std::string name = (*in)->Name;
        // When a matching Java is known, the switch happens at once and returns its path, with no
        // task.
        if (auto known = knownJava(*self, a->major, a->path)) {
          if (Status s = self->Mgr->SetJava(name, a->major, *known); !s) return s.error();
          return OrderedJson{{"java", *known}};
        }
        // An explicit path that matched nothing is refused instead of starting a download.
        if (!a->path.empty()) return unknownJava(*a);

        tasks::NewTask t =
            self->Mgr->Tasks().New(fmt::format("为「{}」准备 Java {}", name, a->major),
                                   {"准备 Java 运行时", "换上新的 Java"});
        // Kind "java" marks the task as a Java preparation.
        t.task->SetKind("java");
        // The thread gets the manager as a raw pointer and the downloader by address, so both must
        // stay alive while it runs. The name and major are copied into the thread.
        return taskStarted(*t.task,
                           util::StartThread(prepareJava, t.task, t.stop, self->Mgr,
                                             &javaDownloader(*self), name, a->major),
                           fmt::format("准备 Java {}", a->major));
      },
  });
}

}  // namespace th::ops::catalog
