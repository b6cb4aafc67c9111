// logOps: `ops.log`, the operation-log query.
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/oplog.h"
#include "ops/raw_json.h"
#include "ops/registry.h"

namespace th::ops::catalog {

namespace {

struct logArgs {
  std::string inst;
  std::string src;
  std::string op;
  int64_t limit = 0;
};
void FromArgs(ops::ArgReader& in, logArgs* out) {
  in.Get("inst", &out->inst).Get("src", &out->src).Get("op", &out->op).Get("limit", &out->limit);
}

// One record as its JSON object (the log line's own member order and omissions); the
// arguments as a document whose numbers keep the text they were written in.
OrderedJson RecordJSON(const ops::Record& r) {
  OrderedJson j = r.JSON();
  ops::RawValue args;
  if (j.contains("args") && ops::ParseRaw(r.Args, &args, nullptr)) j["args"] = ops::ToJSON(args);
  return j;
}

}  // namespace

void cat::logOps() {
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "ops.log",
      .Title = "查看操作记录",
      .Desc = "谁在什么时候做了哪些修改（读操作不记），新的在前。来源：ui 本机界面、api "
              "本机程序、lan 局域网设备、assistant 应用内助手、gamechat 游戏内 AI、companion AI "
              "伙伴、schedule 定时任务、崩溃自动重启和隧道跟随实例自动启停。",
      .Params = Object({{"inst", String("只看这个实例")},
                        {"src", String("只看这个来源")},
                        {"op", String("只看这个操作（按前缀匹配，如 instance.players.）")},
                        {"limit", Integer("最多几条，默认 100，最多 1000")}}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<logArgs>(args);
        if (!a) return a.error();
        OrderedJson out = OrderedJson::array();
        const auto& log = self->reg->log();
        if (!log) return out;
        // The log clamps the limit itself; keep it inside its int range first.
        int limit = static_cast<int>(std::clamp<int64_t>(a->limit, 0, 1000));
        for (const auto& r : log->Query(a->inst, a->src, a->op, limit)) {
          out.push_back(RecordJSON(r));
        }
        return out;
      },
  });
}

}  // namespace th::ops::catalog
