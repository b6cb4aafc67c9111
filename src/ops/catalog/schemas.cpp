/*
 * Builds the argument schemas and regular expressions that several operation groups share, each as
 * a function-local static made on first call. withInst combines the shared instance-name schema
 * with an operation's own properties and required list. The four patterns pass through Compiled,
 * which ends the process if a pattern fails to compile.
 */
#include "ops/catalog/schemas.h"

#include <re2/re2.h>

namespace th::ops::catalog {

const ops::Schema& instSchema() {
  static const ops::Schema s = String("实例名称（实例列表里的 name）").Len(1, 100);
  return s;
}

// "inst" goes in first and props are merged with insert_or_assign, so a props entry named "inst"
// overwrites it. For example, withInst({{"player", s}}, {"player"}) gives properties inst and
// player with required ["inst", "player"].
ops::Schema withInst(ops::Properties props, std::vector<std::string> required) {
  ops::Properties all;
  all.emplace("inst", instSchema());
  for (auto& [name, schema] : props) all.insert_or_assign(name, std::move(schema));
  std::vector<std::string> req{"inst"};
  req.insert(req.end(), std::make_move_iterator(required.begin()),
             std::make_move_iterator(required.end()));
  return Object(std::move(all), std::move(req));
}

// These carry only types and descriptions, with no Range or Len. The fallback numbers in the texts
// are not checked by the schema.
const ops::Properties& createFields() {
  static const ops::Properties p = {
      {"name", String("实例名称，1–40 个字，不能含 \\ / : * ? \" < > |")},
      {"core", String("核心 id（见 mc.cores），如 paper、neoforge、forge、fabric、vanilla")},
      {"mc", String("Minecraft 版本（见 mc.versions）")},
      {"build", String("构建号或加载器版本（见 mc.builds）；空则取推荐的")},
      {"xmxMb", Integer("最大内存（MB），低于 512 按 2048 算")},
      {"port", Integer("端口，不在 1–65535 内按 25565 算")},
      {"eula", Boolean("是否同意 Minecraft EULA（必须由用户本人同意）")},
      {"onlineMode", Boolean("正版验证")},
      {"allowFlight", Boolean("允许飞行")},
      {"motd", String("服务器列表里显示的简介")},
      {"difficulty", String("难度：peaceful、easy、normal、hard；空则用服务端默认")},
      {"gamemode",
       String("默认游戏模式：survival、creative、adventure、spectator；空则用服务端默认")},
      {"root", String("存放目录（仅本机生效；空则用全局默认）")},
  };
  return p;
}

const ops::Properties& tunnelFields() {
  static const ops::Properties p = {
      {"provider", String("服务商：openfrp、natfrp（樱花）、custom（自建 frps）")},
      {"name", String("隧道名称")},
      {"credential",
       String(
           "OpenFrp 用户密钥 / 樱花访问密钥 / 自建 frps 的 token（只写不读；修改时留空表示不变）")},
      {"proxyId", String("OpenFrp、樱花的隧道 ID")},
      {"serverAddr", String("自建 frps 的地址")},
      {"serverPort", Integer("自建 frps 的端口")},
      {"remotePort", Integer("自建 frps 上的公网端口")},
      {"localPort", Integer("本地端口（MC 服务器端口），只有自建 frps 用；樱花、OpenFrp "
                            "的端口在服务商后台填，这几项传了也不存")},
      {"boundInstance", String("绑定的实例名")},
      {"autoStart", Boolean("绑定的实例启动时跟着启动")},
      {"purpose", String("用途：game 游戏（默认）、voice 语音（Simple Voice Chat 的 UDP "
                         "隧道，公网地址会自动写进绑定实例的 voice_host）")},
      {"proto", String("自定义 frps 的协议：tcp（默认）、udp（语音隧道用）")},
  };
  return p;
}

// The minimum of 0, unlike instSchema's 1, admits the empty name that selects the draft list.
const ops::Schema& cartInstSchema() {
  static const ops::Schema s =
      String(
          "实例名称（实例列表里的 name）；不填 = 草稿清单：服务器还没建好时先放这里，建好后 "
          "modcart_install 带上 includeDraft 一起装")
          .Len(0, 100);
  return s;
}

// Empty is allowed because a given inst supplies the core.
const ops::Schema& cartCoreSchema() {
  static const ops::Schema s =
      String(
          "服务器核心，如 fabric、forge、neoforge、paper（不给 inst 时必填；给了 inst 就用实例的）")
          .Len(0, 20);
  return s;
}

const ops::Schema& cartMCSchema() {
  static const ops::Schema s =
      String("Minecraft 版本，如 1.20.1（不给 inst 时装模组必填；给了 inst 就用实例的）")
          .Len(0, 40);
  return s;
}

const ops::Schema& projectIDSchema() {
  static const ops::Schema s =
      String("Modrinth 项目 ID 或 slug（见 modcart_search 结果的 project_id）").Len(1, 100);
  return s;
}

namespace {

// The patterns are written by hand here and must compile; a broken one is a
// programming error that stops the program at first use.
const re2::RE2& Compiled(const re2::RE2& re) {
  // Runs on every call of a pattern getter, not just at construction, but only reads the stored
  // status.
  if (!re.ok()) std::abort();
  return re;
}

}  // namespace

const re2::RE2& maskedSecretLineRe() {
  // The key must contain one of the listed words, optionally with word characters, dots or hyphens
  // around it. The value must be exactly *** with optional quotes. For example, "  db.password =
  // '***'" matches, but "token: abc" does not.
  static const re2::RE2 re(
      R"((?im)^[ \t]*[\w.\-]*(?:password|passwd|secret|token|credential|api[_\-]?key)[\w.\-]*)"
      R"([ \t]*[=:][ \t]*['"]?\*\*\*['"]?[ \t]*$)");
  return Compiled(re);
}

const re2::RE2& backupNameRe() {
  // Unanchored, so each run is a separate match: "my world!" has the runs " " and "!".
  static const re2::RE2 re(R"([^\w.\-]+)");
  return Compiled(re);
}

const re2::RE2& crashFileRe() {
  // "crash-server.txt" matches, but "crash-a b.txt" does not, because a space is not in the class.
  static const re2::RE2 re(R"(^crash-[\w.\-]+\.txt$)");
  return Compiled(re);
}

const re2::RE2& hsErrFileRe() {
  // At least one digit is required: "hs_err_pid123.log" matches, while "hs_err_pid.log" does not.
  static const re2::RE2 re(R"(^hs_err_pid\d+\.log$)");
  return Compiled(re);
}

}  // namespace th::ops::catalog
