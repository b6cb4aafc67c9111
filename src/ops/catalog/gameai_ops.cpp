// The in-game AI page's operations: the view, settings changes, the line test, the
// history and the one-click white list. All human-only; the two that change what the AI
// may do in the game run only for callers on this computer.
#include "chatai/service.h"
#include "chatai/view.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "inst/players.h"
#include "inst/props.h"
#include "mclog/mclog.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::chatai {
// Reads every key of the in-game AI settings into one Patch; gameai.set and gameai.test share this
// reader, so both accept the same fields.
inline void FromArgs(ops::ArgReader& in, Patch* p) {
  in.Get("enabled", &p->enabled)
      .Get("prefix", &p->prefix)
      .Get("aliases", &p->aliases)
      .Get("allowed", &p->allowed)
      .Get("templates", &p->templates)
      .Get("cooldown", &p->cooldown)
      .Get("perPlayer", &p->perPlayer)
      .Get("perServer", &p->perServer)
      .Get("budget", &p->budget)
      .Get("looseNames", &p->looseNames)
      .Get("anyThread", &p->anyThread)
      .Get("pattern", &p->pattern);
}
}  // namespace th::chatai

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;

// Shown to callers not on this computer who call gameai.set or gameai.whitelist, the two
// operations marked LocalOnly.
constexpr char kGameAiLocalMsg[] =
    "游戏内 AI 的设置仅支持在本机修改（含能让 AI 执行命令的玩家和命令模板）";

struct patchArgs {
  std::string inst;
  chatai::Patch patch;
};
void FromArgs(ops::ArgReader& in, patchArgs* out) {
  in.Get("inst", &out->inst);
  chatai::FromArgs(in, &out->patch);
}

struct gameaiTestArgs {
  std::string inst;
  std::string line;
  // Settings not yet saved, applied only for this test, so a line can be tried against changes
  // before gameai.set stores them.
  chatai::Patch patch;
};
void FromArgs(ops::ArgReader& in, gameaiTestArgs* out) {
  in.Get("inst", &out->inst).Get("line", &out->line);
  chatai::FromArgs(in, &out->patch);
}

struct logArgs {
  std::string inst;
  // Zero means the caller gave no limit; gameai.log then asks for 50.
  int64_t limit = 0;
};
void FromArgs(ops::ArgReader& in, logArgs* out) {
  in.Get("inst", &out->inst).Get("limit", &out->limit);
}

struct gameaiWhitelistArgs {
  std::string inst;
  std::vector<std::string> players;
};
void FromArgs(ops::ArgReader& in, gameaiWhitelistArgs* out) {
  in.Get("inst", &out->inst).Get("players", &out->players);
}

// Built fresh for each operation that uses it. The "templates" object has one boolean per entry of
// chatai::Templates, keyed by its ID and described by its title and usage, so the schema follows
// whatever templates exist.
ops::Properties patchSchema() {
  ops::Properties templates;
  for (const chatai::Template& t : chatai::Templates()) {
    templates[t.ID] = Boolean(t.Title + "：" + t.Usage);
  }
  ops::Schema tpl = Object(std::move(templates));
  return {
      {"enabled", Boolean("打开游戏内 AI")},
      {"prefix", String("触发前缀，默认 @AI").Len(1, 16)},
      {"aliases", Array("前缀的别名，如 @小助手", String("别名").Len(0, 16)).MaxLen(8)},
      {"allowed", Array("能让 AI 执行命令的玩家", String("玩家名").Len(1, 16)).MaxLen(200)},
      {"templates", std::move(tpl)},
      {"cooldown", Integer("每人冷却（秒），0 = 不冷却").Range(0, 3600)},
      {"perPlayer", Integer("每人每天几次，0 = 不限").Range(0, 100000)},
      {"perServer", Integer("全服每天几次，0 = 不限").Range(0, 1000000)},
      {"budget", Integer("全服每天多少 token，0 = 不限").Range(0, 100000000000.0)},
      {"looseNames", Boolean("放宽名字规则（离线服的名字带 - . 等字符时打开）")},
      {"anyThread", Boolean("不看线程名")},
      {"pattern",
       String("自定义正则：命名分组 name 是名字、msg 是聊天内容；空串用内置规则").Len(0, 500)},
  };
}

}  // namespace

void cat::gameAIOps() {
  auto self = shared_from_this();
  // A lookup error for a name that is no server becomes a 404.
  auto gameErr = [self](const std::string& name, const Error& err) -> Error {
    // If the name does not resolve to a server, the error becomes a 404 wrapping the lookup error;
    // otherwise the original error is returned unchanged.
    if (auto in = self->Mgr->Get(name); !in) return ops::Wrap(404, in.error());
    return err;
  };
  auto view = [self, gameErr](const std::string& name, const Caller& c) -> Output {
    auto v = self->GameChat->ViewOf(name);
    if (!v) return gameErr(name, v.error());
    // The view carries whether this caller is on this computer; the same lambda serves gameai.get
    // and the end of gameai.whitelist.
    v->Local = c.Local;
    return chatai::ToJson(*v);
  };

  reg->Register(ops::Op{
      .Name = "gameai.get",
      .Title = "查看游戏内 AI 的设置",
      .Desc = "实例「游戏内 "
              "AI」标签的内容：开关、触发前缀、能执行命令的玩家（和可以授权的人）、命令模板、"
              "限流和额度、今天的用量、白名单开没开。",
      .Params = withInst({}),
      .Level = Level::H,
      .NoLog = true,
      .Run = [view](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        return view(a->inst, c);
      },
  });

  ops::Properties setProps = patchSchema();
  reg->Register(ops::Op{
      .Name = "gameai.set",
      .Title = "修改游戏内 AI 的设置",
      .Desc = "只改传了的字段；授权名单、别名整体替换，命令模板只改列出的。",
      .Params = withInst(std::move(setProps)),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kGameAiLocalMsg,
      .Run = [self, gameErr](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<patchArgs>(args);
        if (!a) return a.error();
        // The server's existence is checked through cat::get first, so an unknown name fails there
        // before GameChat is asked.
        if (auto in = self->get(a->inst); !in) return in.error();
        auto v = self->GameChat->Update(a->inst, a->patch);
        if (!v) return gameErr(a->inst, v.error());
        v->Local = c.Local;
        return chatai::ToJson(*v);
      },
  });

  ops::Properties testProps = patchSchema();
  testProps["line"] = String("一行服务器日志").Len(0, 4000);
  reg->Register(ops::Op{
      .Name = "gameai.test",
      .Title = "游戏内 AI 的识别测试",
      .Desc = "贴一行日志进去，按设置（可以带上还没保存的改动）显示认出的玩家、正文、选项和问题，"
              "以及会怎么处理。不发任何东西。",
      .Params = withInst(std::move(testProps), {"line"}),
      .Level = Level::H,
      .NoLog = true,
      .Run = [self, gameErr](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<gameaiTestArgs>(args);
        if (!a) return a.error();
        if (auto in = self->get(a->inst); !in) return in.error();
        auto r = self->GameChat->Test(a->inst, a->line, a->patch);
        if (!r) return gameErr(a->inst, r.error());
        return chatai::ToJson(*r);
      },
  });

  reg->Register(ops::Op{
      .Name = "gameai.log",
      .Title = "查看游戏内 AI 最近的问答",
      .Desc = "最近的问答和执行记录（新的在前，最多 100 条）：谁问的、用了哪些选项、完整的回答、"
              "执行了哪些命令和结果、用量。",
      .Params = withInst({{"limit", Integer("最多几条，默认 50").Range(1, 100)}}),
      .Level = Level::H,
      .NoLog = true,
      .Run = [self, gameErr](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<logArgs>(args);
        if (!a) return a.error();
        if (auto in = self->get(a->inst); !in) return in.error();
        // Zero means not given and becomes 50; the schema keeps any given value between 1 and 100.
        auto h = self->GameChat->History(a->inst, a->limit == 0 ? 50 : a->limit);
        if (!h) return gameErr(a->inst, h.error());
        OrderedJson out = OrderedJson::array();
        for (const chatai::Record& r : *h) out.push_back(chatai::ToJson(r));
        return out;
      },
  });

  reg->Register(ops::Op{
      .Name = "gameai.whitelist",
      .Title = "一键开启白名单",
      .Desc =
          "授权玩家让 AI 执行命令时，服务器没开白名单的话用它：先把勾选的人加进白名单，再开白名单，"
          "免得把好友关在外面。运行中走控制台命令（whitelist add、whitelist on），发 whitelist on "
          "之前先把 server.properties 的 white-list 改成 true；停着时直接改名单文件和 "
          "server.properties。",
      .Params = withInst({{"players", Array("先加进白名单的人",
                                            String("玩家名，1–16 位字母、数字、下划线").Len(1, 16))
                                          .MaxLen(100)}}),
      .Level = Level::H,
      .LocalOnly = true,
      .LocalMsg = kGameAiLocalMsg,
      .Run = [self, view](const Context&, const Caller& c, const Args& args) -> Output {
        auto a = bind<gameaiWhitelistArgs>(args);
        if (!a) return a.error();
        auto in = self->get(a->inst);
        if (!in) return in.error();
        // Every name is checked before any is added, so one bad name leaves the white list
        // untouched.
        for (const std::string& n : a->players) {
          if (!mclog::ValidName(n)) {
            return ops::Errorf(400, "「{}」加不进白名单：玩家名只能是 1–16 位字母、数字、下划线",
                               n);
          }
        }
        auto lists = self->Mgr->GetPlayers(a->inst);
        if (!lists) return lists.error();
        std::set<std::string> noted;
        // Names are compared in ASCII lower case, so a player already listed is skipped, and
        // "Steve" and "steve" in one request are added once, because each added name goes into
        // `noted`.
        for (const auto& e : lists->whitelist) noted.insert(util::ToLowerASCII(e.name));
        for (const std::string& n : a->players) {
          if (noted.contains(util::ToLowerASCII(n))) continue;
          // A failed add stops the operation; players added before it stay on the list.
          if (Status st = self->Mgr->PlayerAction(a->inst, "whitelist-add", n); !st) {
            return Error::Wrap(fmt::format("把 {} 加进白名单失败：{}", n, st.error().message()),
                               st.error());
          }
          noted.insert(util::ToLowerASCII(n));
        }
        // Set once EditProps reaches the callback, which separates a file that could not be loaded
        // (wrapped as is) from a failure of Set or of writing the file back.
        bool loaded = false;
        Status edited =
            inst::EditProps(fs::path((*in)->Dir) / "server.properties", [&](inst::Props& p) {
              loaded = true;
              return p.Set("white-list", "true");
            });
        if (!edited && !loaded) return ops::Wrap(500, edited.error());
        if (!edited)
          return ops::Errorf(500, "改 server.properties 失败：{}", edited.error().message());
        // The property is written first, as the description requires; only a running server also
        // gets the console command, while a stopped one just has the file changed.
        if ((*in)->Status() == "running") {
          if (Status st = self->Mgr->Command(a->inst, "whitelist on"); !st) return st.error();
        }
        // Returns the refreshed settings view rather than a result of its own.
        return view(a->inst, c);
      },
  });
}

}  // namespace th::ops::catalog
