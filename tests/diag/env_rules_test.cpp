// The seven environment rules over console transcripts.
#include <gtest/gtest.h>

#include "rule_case.h"

namespace th::diag {
namespace {

using testing::Lines;
using testing::RuleCase;

// Class file version 65.0 against a limit of 61.0 reads as Java 21 against Java 17, since the
// class-file major version minus 44 gives the Java release. The slashed class name appears with
// dots in the summary. Although an unknown-option line and kNoJVM share the transcript, the
// finding is java-version, with only this line as evidence.
constexpr char kClassVersion[] =
    "Exception in thread \"main\" java.lang.UnsupportedClassVersionError: "
    "net/minecraftforge/bootstrap/"
    "ForgeBootstrap has been compiled by a more recent version of the Java Runtime (class file "
    "version "
    "65.0), this version of the Java Runtime only recognizes class file versions up to 61.0";
// jvm-option needs this JVM-start failure: two unknown options with this line give the finding,
// while the lone unknown option in a later case gives none. Options are listed once each, in
// first-seen order, and each evidence line appears once.
constexpr char kNoJVM[] = "Error: Could not create the Java Virtual Machine.";
// Bind failure. The summary takes its port from the server's own "Starting Minecraft server on
// *:25570" line over the configured 25565. Without that line the configured port is used, and with
// neither the summary names no port.
constexpr char kBind[] = "[12:00:01] [Server thread/WARN]: **** FAILED TO BIND TO PORT!";
// This tail ends every port-in-use summary, including the RCON and query variants, which are told
// apart by their listener lines.
constexpr char kPortBusy[] = "（可能是上次没关干净、开了两个，或者被别的程序占了）";
// This line alone triggers eula and is the only expected evidence.
constexpr char kEULALine[] =
    "[12:00:01] [main/INFO]: You need to agree to the EULA in order to run the server. Go to "
    "eula.txt for more info.";
// Ends each client-mismatch summary, after a player name or, when none is taken, after a generic
// subject. Steve is named from a disconnect line with an address followed by a channel failure.
// Alex is named from a printed profile's name= field. A profile with name=null names nobody, and
// so does the voice chat case, despite its Steve disconnect line. Each of these cases expects
// severity warn, and the voice chat detail shows versions 18 and 17.
constexpr char kMismatchTail[] = "连服时因为客户端和服务端的模组对不上被断开了";

// Each case runs the rules over its transcript with the given core, port, memory figures and mods.
// Out-of-memory advice uses the memory fields: 8192 MB with 6000 available suggests about 4096,
// and 4096 of 16384 suggests 6144. 14336 of 16384, or unknown memory, falls back to general
// advice. Chat, INFO [Server] lines, emotes and say echoes that quote the error raise nothing, but
// the same text in a WARN line does.
TEST(EnvRules, Transcripts) {
  // The watchdog summary reports 60.00 seconds, not the earlier 12.50, and without a tick line it
  // gives no time. broken-config turns backslashes into slashes: for example,
  // C:\srv\config\jei\jei-client.toml becomes config/jei/jei-client.toml, and
  // world/serverconfig/ftb.snbt becomes serverconfig/ftb.snbt. A load failure naming a mod ID puts
  // that mod in mods_want. A parse error alone gives the summary without a file.
  testing::CheckRuleCases({
      // ---- java-version / jvm-option ----
      {.name = "class file too new, together with an unknown option",
       .lines = {kClassVersion, "Unrecognized VM option 'UseConcMarkSweepGC'", kNoJVM},
       .rule = "java-version",
       .summary =
           "net.minecraftforge.bootstrap.ForgeBootstrap 要 Java 21 或更新，现在用的是 Java 17",
       .fixes = Lines{"给这台服务器换成 Java 21（Tarnhold 可以自动下载便携版）"},
       .evidence = Lines{kClassVersion}},
      {.name = "old Forge on a new Java",
       .lines = {"java.lang.ClassCastException: class "
                 "jdk.internal.loader.ClassLoaders$AppClassLoader cannot be "
                 "cast to class java.net.URLClassLoader"},
       .rule = "java-version",
       .summary = "老版本的 Forge（1.16.5 及更早）只能用 Java 8，现在用的 Java 太新了",
       .fixes = Lines{"给这台服务器换成 Java 8"}},
      {.name = "a mod's declared environment",
       .lines = {"[12:00:01] [main/ERROR]: Mod sodium is missing a feature it requires to run",
                 "It requires java 21 but 17 is available",
                 "[12:00:01] [main/ERROR]: Mod lithium is missing a feature it requires to run"},
       .core = "fabric",
       .rule = "java-version",
       .summary = "模组声明了运行环境的要求（多半是 Java 版本），现在的环境不满足：sodium、lithium",
       .details = {"要求 java 21，现在是 17"},
       .mods_want = {"sodium", "lithium"},
       .fixes = Lines{"给这台服务器换成满足 java 21 的 Java"}},
      {.name = "a declared environment without an explanation",
       .lines = {"Mod sodium is missing a feature it requires to run"},
       .rule = "java-version",
       .summary = "模组声明了运行环境的要求（多半是 Java 版本），现在的环境不满足：sodium",
       .mods_want = {"sodium"},
       .fixes = Lines{"按要求给这台服务器换 Java（Tarnhold 可以自动下载便携版）"}},
      {.name = "two unknown options",
       .lines = {"Unrecognized VM option 'UseConcMarkSweepGC'",
                 "Unrecognized option: --add-opens=x", kNoJVM,
                 "Unrecognized VM option 'UseConcMarkSweepGC'"},
       .rule = "jvm-option",
       .summary =
           "现在的 Java 不认识这些启动参数，Java 虚拟机没能启动：UseConcMarkSweepGC --add-opens=x",
       .fixes = Lines{"在「内存 / 启动」里删掉这些 JVM 参数（或者换一个支持它们的 Java 版本）"},
       .evidence = Lines{"Unrecognized VM option 'UseConcMarkSweepGC'",
                         "Unrecognized option: --add-opens=x", kNoJVM}},
      {.name = "an unknown option while the JVM still started",
       .lines = {"Unrecognized VM option 'Foo'"}},

      // ---- port-in-use ----
      {.name = "the port from the server's own start line",
       .lines = {"[12:00:00] [Server thread/INFO]: Starting Minecraft server on *:25570", kBind,
                 "[12:00:01] [Server thread/WARN]: The exception was: java.net.BindException: "
                 "Address already in use"},
       .port = 25565,
       .rule = "port-in-use",
       .summary = std::string("端口 25570 已经被占用了，服务器绑定不上") + kPortBusy,
       .fixes = Lines{"查一下是哪个程序占着这个端口，关掉它",
                      "或者在 server.properties 里把 server-port 改成别的（如 "
                      "25566），好友连的时候也要换成新端口"}},
      {.name = "the configured port",
       .lines = {kBind},
       .port = 25565,
       .rule = "port-in-use",
       .summary = std::string("端口 25565 已经被占用了，服务器绑定不上") + kPortBusy},
      {.name = "no port known",
       .lines = {kBind},
       .rule = "port-in-use",
       .summary = std::string("服务器的端口已经被占用了") + kPortBusy},
      {.name = "an RCON listener",
       .lines = {"java.net.BindException: Address already in use",
                 "[12:00:01] [RCON Listener #1/WARN]: Unable to initialise RCON on 0.0.0.0:25575"},
       .port = 25565,
       .rule = "port-in-use",
       .summary = std::string("远程控制（RCON）端口已经被占用了") + kPortBusy,
       .evidence =
           Lines{"[12:00:01] [RCON Listener #1/WARN]: Unable to initialise RCON on 0.0.0.0:25575",
                 "java.net.BindException: Address already in use"}},
      {.name = "a query listener",
       .lines = {"Couldn't bind to 0.0.0.0:25565",
                 "[12:00:01] [Query Listener #1/WARN]: Unable to initialize query"},
       .rule = "port-in-use",
       .summary = std::string("查询（query）端口已经被占用了") + kPortBusy},

      // ---- out-of-memory ----
      {.name = "heap too large at start, with a suggestion",
       .lines = {"Error occurred during initialization of VM",
                 "Could not reserve enough space for 8388608KB object heap"},
       .xmx = 8192,
       .avail = 6000,
       .rule = "out-of-memory",
       .summary = "最大内存设得太大，电脑上的可用内存不够，Java 虚拟机没能启动",
       .fixes = Lines{"把最大内存降到 4096 MB 左右（现在是 8192 MB，本机可用约 6000 MB）",
                      "关掉占内存的程序（浏览器、游戏客户端）再启动"}},
      {.name = "heap too large at start, memory unknown",
       .lines = {"There is insufficient memory for the Java Runtime Environment to continue."},
       .xmx = 8192,
       .rule = "out-of-memory",
       .summary = "最大内存设得太大，电脑上的可用内存不够，Java 虚拟机没能启动",
       .fixes = Lines{"在「内存 / 启动」里把最大内存调小，比本机可用内存少 1–2 GB",
                      "关掉占内存的程序（浏览器、游戏客户端）再启动"}},
      {.name = "heap ran out while running",
       .lines = {"[12:00:01] [Server thread/ERROR]: java.lang.OutOfMemoryError: Java heap space"},
       .xmx = 4096,
       .ram = 16384,
       .rule = "out-of-memory",
       .summary = "服务器运行中内存用完了（Java heap space），最大内存设得太小",
       .fixes = Lines{"把最大内存调到 6144 MB（现在是 4096 MB，本机共 16384 MB）",
                      "装了很多模组或者在跑大范围地形生成的话，再预留一些"}},
      {.name = "no room left to raise",
       .lines = {"java.lang.OutOfMemoryError: GC overhead limit exceeded"},
       .xmx = 14336,
       .ram = 16384,
       .rule = "out-of-memory",
       .summary = "服务器运行中内存用完了（GC overhead limit exceeded），最大内存设得太小",
       .fixes = Lines{"在「内存 / 启动」里调高最大内存（模组服一般 6–8 GB）",
                      "装了很多模组或者在跑大范围地形生成的话，再预留一些"}},
      {.name = "metaspace",
       .lines = {"java.lang.OutOfMemoryError: Metaspace"},
       .xmx = 4096,
       .ram = 16384,
       .rule = "out-of-memory",
       .summary = "类元数据空间（Metaspace）用完了：模组太多，或者 JVM 参数里给 Metaspace 设了上限",
       .fixes =
           Lines{"在「内存 / 启动」里去掉 -XX:MaxMetaspaceSize 这类限制", "同时适当调高最大内存"}},
      {.name = "a chat message quoting an out-of-memory error",
       .lines =
           {"[12:00:01] [Server thread/INFO]: <Steve> java.lang.OutOfMemoryError: Java heap space",
            "[12:00:01] [Server thread/INFO]: [Server] java.lang.OutOfMemoryError: Java heap space",
            "[12:00:01] [Server thread/INFO]: * Steve java.lang.OutOfMemoryError: Java heap space",
            "> say java.lang.OutOfMemoryError: Java heap space"}},
      {.name = "the same text in a plugin's WARN line",
       .lines = {"[12:00:01 WARN]: [Server] java.lang.OutOfMemoryError: Java heap space"},
       .rule = "out-of-memory",
       .summary = "服务器运行中内存用完了（Java heap space），最大内存设得太小"},

      // ---- watchdog ----
      {.name = "a slow tick and the forced stop",
       .lines = {"[12:00:01] [Server Watchdog/FATAL]: A single server tick took 12.50 seconds "
                 "(should be max 0.05)",
                 "[12:00:01] [Server Watchdog/FATAL]: A single server tick took 60.00 seconds "
                 "(should be max 0.05)",
                 "[12:00:01] [Server Watchdog/FATAL]: Considering it to be crashed, server will "
                 "forcibly shutdown."},
       .rule = "watchdog",
       .summary = "服务器的一次 tick 卡了 60.00 秒，看门狗认为它死机了，把服务器强制关掉了"},
      {.name = "a forced stop alone",
       .lines = {"Considering it to be crashed, server will forcibly shutdown."},
       .rule = "watchdog",
       .summary = "服务器卡住太久，看门狗认为它死机了，把服务器强制关掉了"},

      // ---- eula ----
      {.name = "the EULA is not accepted",
       .lines = {kEULALine},
       .rule = "eula",
       .summary = "服务器要求先同意 Minecraft EULA（最终用户许可协议）才能运行",
       .fixes = Lines{"请阅读 https://aka.ms/MinecraftEULA ；若同意协议，请手动将服务器文件夹下 "
                      "eula.txt 中的 "
                      "eula=false 改为 eula=true 后重新启动",
                      "这一步只能由你自己决定，AI 不能替你同意"},
       .evidence = Lines{kEULALine}},

      // ---- client-mismatch ----
      {.name = "a channel failure after a named disconnect",
       .lines = {"[12:00:01] [Server thread/INFO] [minecraft/ServerLoginPacketListenerImpl]: Steve "
                 "(/127.0.0.1:5000) "
                 "lost connection: Connection closed",
                 "[12:00:01] [Netty Server IO #2/WARN] "
                 "[net.neoforged.neoforge.network.negotiation/]: Channel of mod "
                 "\"create\" failed to connect: Mod version mismatch  "},
       .core = "neoforge",
       .rule = "client-mismatch",
       .summary = std::string("Steve") + kMismatchTail,
       .details = {"create：Mod version mismatch"},
       .mods_want = {"create"},
       .fixes =
           Lines{"让好友把整合包（或模组）更新到和服务端一致，加载器也要一样（NeoForge / Forge）",
                 "服务端最近加了模组的，把新模组也发给好友装上"},
       .severity = "warn"},
      {.name = "a printed profile names the player",
       .lines = {"[12:00:01] [Server thread/INFO]: "
                 "com.mojang.authlib.GameProfile@1a2b[id=<null>,name=Alex,"
                 "properties={},legacy=false] (/127.0.0.1:5000) lost connection: Mod rejections",
                 "x",
                 "[12:00:01] [Server thread/INFO]: This server has mods that require Forge to be "
                 "installed on the client"},
       .rule = "client-mismatch",
       .summary = std::string("Alex") + kMismatchTail,
       .details = {"客户端和服务端装的模组对不上"},
       .severity = "warn"},
      {.name = "a profile named null names nobody",
       .lines = {"[12:00:01] [Server thread/INFO]: GameProfile[id=<null>,name=null,properties={}] "
                 "lost connection: "
                 "You are trying to connect to a server that is running NeoForge, but you are not"},
       .rule = "client-mismatch",
       .summary = std::string("有好友") + kMismatchTail,
       .details = {"有人用没装加载器的原版客户端连了模组服"},
       .severity = "warn"},
      {.name = "voice chat versions alone",
       .lines = {"[12:00:01] [Server thread/INFO]: Steve lost connection: Disconnected",
                 "[12:00:01] [voicechat/WARN]: Player Steve has incompatible voice chat version "
                 "(server=18, client=17)"},
       .rule = "client-mismatch",
       .summary = std::string("有好友") + kMismatchTail,
       .details = {"Simple Voice Chat 的版本对不上（服务端兼容号 18，客户端 17）"},
       .mods_want = {"voicechat"},
       .fixes =
           Lines{"让好友把整合包（或模组）更新到和服务端一致，加载器也要一样（NeoForge / Forge）",
                 "服务端最近加了模组的，把新模组也发给好友装上",
                 "Simple Voice Chat：服务端和每个人的客户端要装兼容号一样的版本"},
       .severity = "warn"},

      // ---- broken-config ----
      {.name = "a load failure naming the mod, then a parse error",
       .lines =
           {"[12:00:01] [main/ERROR] [net.minecraftforge.fml.config.ConfigFileTypeHandler/CONFIG]: "
            "Failed loading "
            "config file create-server.toml of type SERVER for modid create",
            "com.electronwill.nightconfig.core.io.ParsingException: Not enough data available"},
       .rule = "broken-config",
       .summary = "模组的配置文件格式不对，读不进去：create-server.toml",
       .details = {"create-server.toml"},
       .mods_want = {"create"},
       .fixes = Lines{"先备份这个配置文件，再删掉它（或恢复默认），让模组下次启动时重新生成",
                      "改过它的话，检查有没有少了引号、括号或等号"}},
      {.name = "a path written with backslashes",
       .lines = {"Failed to load config file C:\\srv\\config\\jei\\jei-client.toml",
                 "Error loading configuration file world/serverconfig/ftb.snbt"},
       .rule = "broken-config",
       .summary =
           "模组的配置文件格式不对，读不进去：config/jei/jei-client.toml、serverconfig/ftb.snbt",
       .details = {"config/jei/jei-client.toml", "serverconfig/ftb.snbt"}},
      {.name = "a parse error alone",
       .lines = {"Invalid TOML in some file"},
       .rule = "broken-config",
       .summary = "有模组的配置文件格式不对，读不进去"},
  });
}

}  // namespace
}  // namespace th::diag
