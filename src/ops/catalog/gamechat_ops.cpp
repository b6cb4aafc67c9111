// gameChatOps: the in-game chat AI's operations. `NewGameChat` builds the chat AI over
// the instance manager and installs its line hook; `game.info` is the one operation the
// chat AI may call from the game: a server's plain facts, no logs, files or chat.
#include "ops/catalog/gamechat_ops.h"

#include <array>
#include <charconv>

#include "ai/service.h"
#include "assistant/redact.h"
#include "chatai/service.h"
#include "inst/instance.h"
#include "inst/manager.h"
#include "inst/players.h"
#include "inst/props.h"
#include "mcsrc/registry.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/schemas.h"
#include "ops/registry.h"
#include "util/text.h"

namespace th::ops::catalog {
namespace {

namespace fs = std::filesystem;

// The fallback for maxPlayers when server.properties gives no usable max-players value.
constexpr int64_t kDefaultMaxPlayers = 20;

// Reads server.properties from the server's folder anew on each call, so callers that need several
// keys read it once and test each key on the same Props.
Result<inst::Props> serverProps(const inst::Instance& in) {
  return inst::LoadProps(fs::path(in.Dir) / "server.properties");
}

// Whether the first key/value line `key` reads `want` once trimmed (letter case ignored).
bool propIs(const inst::Props& p, std::string_view key, std::string_view want) {
  // A missing key gives false. Surrounding spaces are trimmed first, so " TRUE " matches "true".
  auto v = p.Get(key);
  return v && util::EqualFoldASCII(util::TrimSpace(*v), want);
}

// The first key/value line `key` of the server's server.properties, trimmed.
std::optional<std::string> property(const inst::Instance& in, std::string_view key) {
  // A file that cannot be read and a missing key both give none, so callers cannot tell the two
  // apart.
  auto props = serverProps(in);
  if (!props) return std::nullopt;
  auto v = props->Get(key);
  if (!v) return std::nullopt;
  return std::string(util::TrimSpace(*v));
}

// Each method looks the server up by name on every call, so a server removed between calls gives
// the lookup's error. The backend holds only a reference to the manager, which must outlive it.
class managerBackend final : public chatai::Backend {
 public:
  explicit managerBackend(inst::Manager& mgr) : m_(mgr) {}

  Result<std::string> Dir(const std::string& name) override {
    auto in = m_.Get(name);
    if (!in) return in.error();
    return (*in)->Dir;
  }
  // Works from a copy of the settings. Proxy is set when mcsrc classes the core's kind as "proxy".
  Result<chatai::Info> Info(const std::string& name) override {
    auto in = m_.Get(name);
    if (!in) return in.error();
    inst::Settings s = (*in)->SettingsSnapshot();
    return chatai::Info{.Core = s.Core,
                        .MC = s.MC,
                        .Status = (*in)->Status(),
                        .Started = (*in)->LastStart(),
                        .Proxy = mcsrc::KindOf(s.Core) == "proxy"};
  }
  // An unknown server gives an empty list rather than an error, unlike the other lookups here.
  std::vector<std::string> Online(const std::string& name) override {
    auto in = m_.Get(name);
    if (!in) return {};
    return (*in)->OnlinePlayers();
  }
  Result<chatai::Players> Players(const std::string& name) override {
    auto in = m_.Get(name);
    if (!in) return in.error();
    auto lists = m_.GetPlayers(name);
    if (!lists) return lists.error();
    // One read of server.properties serves both switches.
    auto props = serverProps(**in);
    // If the file cannot be read, the white list counts as off and online mode as on. The white
    // list is on only for "true", and online mode is off only for "false".
    chatai::Players out{.Online = lists->online,
                        .WhitelistOn = props && propIs(*props, "white-list", "true"),
                        .OnlineMode = !(props && propIs(*props, "online-mode", "false"))};
    // Only the names of the white-list and op entries are passed on to the chat AI.
    for (const auto& e : lists->whitelist) out.Whitelist.push_back(e.name);
    for (const auto& e : lists->ops) out.Ops.push_back(e.name);
    return out;
  }
  Status Send(const std::string& name, const std::string& command,
              const std::string& log) override {
    // Forwards the command to the manager together with the log text given.
    return m_.CommandEcho(name, command, log);
  }

 private:
  inst::Manager& m_;
};

// Examples: "+30" gives 30, while "0", "-5", "30x", an empty value or a missing key each give 20.
int64_t maxPlayers(const inst::Instance& in) {
  auto v = property(in, "max-players");
  std::string_view text = v ? std::string_view(*v) : std::string_view();
  // A leading plus is dropped because std::from_chars accepts only a minus sign.
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Trailing characters, an out-of-range number, an empty text or a value below 1 all fall back to
  // the default.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 1) {
    return kDefaultMaxPlayers;
  }
  return n;
}

// Searches mcsrc's core list in order for a matching ID and returns its display name. An unknown
// ID is returned unchanged.
std::string coreName(const std::string& id) {
  for (const auto& c : mcsrc::Cores()) {
    if (c.ID == id) return c.Name;
  }
  return id;
}

}  // namespace

// Each call makes a new backend over the same manager.
std::shared_ptr<chatai::Backend> gameBackend(inst::Manager& mgr) {
  return std::make_shared<managerBackend>(mgr);
}

// False when the file cannot be read or has no `white-list` key.
bool whitelistOn(const inst::Instance& in) {
  auto props = serverProps(in);
  return props && propIs(*props, "white-list", "true");
}

// An error while opening or stepping through the folder ends the loop and returns the count so
// far. Names are lowered first, so "A.JAR" counts as a jar.
int64_t countJars(const fs::path& dir) {
  std::error_code ec;
  int64_t n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    if (util::ToLowerASCII(it->path().filename().string()).ends_with(".jar")) ++n;
  }
  return n;
}

// Both parts are formatted from the same `t`, so the weekday always matches the date shown.
std::string gameTime(util::SysTime t) {
  static constexpr std::array<const char*, 7> kDays = {"星期日", "星期一", "星期二", "星期三",
                                                       "星期四", "星期五", "星期六"};
  // "%w" gives 0 for Sunday through 6 for Saturday, the same order as kDays.
  const int day = std::stoi(util::FormatLocal(t, "%w"));
  return util::FormatLocal(t, "%Y-%m-%d %H:%M") + "（" + kDays[static_cast<size_t>(day % 7)] + "）";
}

// Builds the chat service over a fresh manager backend, with a redactor made from `token`, and
// installs the manager's line hook.
std::shared_ptr<chatai::Service> NewGameChat(inst::Manager& mgr, ops::Registry* reg,
                                             std::shared_ptr<ai::Service> ai,
                                             const std::string& token,
                                             std::shared_ptr<chatai::Companions> comps) {
  auto svc = chatai::Service::New(chatai::Options{.backend = gameBackend(mgr),
                                                  .ai = std::move(ai),
                                                  .reg = reg,
                                                  .redact = assistant::NewRedactor(token),
                                                  .comps = std::move(comps)});
  // The manager keeps the hook as long as it lives; the catalog owns the service.
  std::weak_ptr<chatai::Service> weak = svc;
  // The hook holds only a weak pointer, so the manager never keeps the service alive. Once the
  // service is gone, lines are dropped.
  mgr.SetLineHook([weak](const std::string& name, std::span<const std::string_view> lines) {
    if (auto s = weak.lock()) s->OnLines(name, lines);
  });
  return svc;
}

// Registers nothing when game chat is off or there is no manager. The op's lambda keeps the
// catalog alive through `self`.
void cat::gameChatOps() {
  if (!GameChat || Mgr == nullptr) return;
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "game.info",
      .Title = "查看服务器的基本情况（游戏内 AI 用）",
      .Desc = "游戏内 AI 唯一能调用的操作：核心、Minecraft 版本、加载器版本、模组和插件的数量、"
              "在线玩家、人数上限、服务器的本地时间。不含日志、配置文件和别的聊天。",
      .Params = withInst({}),
      .Level = Level::R,
      .InGame = true,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<instArgs>(args);
        if (!a) return a.error();
        // Looks the server up by the bound instance name; an unknown name returns the lookup's
        // error.
        auto in = self->get(a->inst);
        if (!in) return in.error();
        const inst::Instance& i = **in;
        const inst::Settings s = i.SettingsSnapshot();
        const fs::path dir(i.Dir);
        OrderedJson out = OrderedJson::object();
        out["core"] = coreName(s.Core);
        out["mc"] = s.MC;
        // "loader" appears only when a build is set, and "plugins" only when the count is above
        // zero. "mods" is always present, even when it is 0.
        if (!s.Build.empty()) out["loader"] = s.Build;
        out["mods"] = countJars(dir / "mods");
        if (int64_t plugins = countJars(dir / "plugins"); plugins > 0) out["plugins"] = plugins;
        out["status"] = i.Status();
        out["online"] = i.OnlinePlayers();
        // Reads server.properties again on each call.
        out["maxPlayers"] = maxPlayers(i);
        // The time is the server host's local time, with the weekday as set out in gameTime.
        out["time"] = gameTime(util::WallClock().Now());
        return out;
      },
  });
  // Reached only when game chat is on, because the early return skips it otherwise.
  gameAIOps();
}

}  // namespace th::ops::catalog
