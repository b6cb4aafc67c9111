// The six mod rules over console transcripts of the Forge, NeoForge and Fabric loaders and
// of plugin servers.
#include <gtest/gtest.h>

#include "rule_case.h"

namespace th::diag {
namespace {

using testing::Lines;
using testing::RuleCase;

// Mods for ID, Also and mixin lookups. fabric-api also answers to fabric, so a need from fabric
// points at fabric-api-0.92.0.jar. create owns create.mixins.json. optifine is disabled, yet its
// .disabled file is still reported. alexsmobs, modmenu, rubidium and xaerominimap give the files
// the cases expect.
const std::vector<modinfo::Mod> kMods = {
    {.File = "alexsmobs-1.22.8.jar", .ID = "alexsmobs"},
    {.File = "Xaeros_Minimap_23.9.7_Forge_1.20.jar", .ID = "xaerominimap"},
    {.File = "fabric-api-0.92.0.jar", .ID = "fabric-api", .Also = {"fabric"}},
    {.File = "create-1.20.1-0.5.1.jar", .ID = "create", .Mixins = {"create.mixins.json"}},
    {.File = "rubidium-0.7.jar", .ID = "rubidium"},
    {.File = "optifine.jar.disabled", .Disabled = true, .ID = "optifine"},
    {.File = "modmenu-7.0.jar", .ID = "modmenu"},
};

// Forge header of a dependency section. The tab-indented entries after it are parsed one by one.
// The evidence lists the header and each distinct entry once, with the leading tab trimmed, as the
// substr(1) calls show.
constexpr char kDepHead[] =
    "[12:00:01] [main/ERROR] [net.minecraftforge.fml.loading.ModSorter/LOADING]: Missing or "
    "unsupported mandatory dependencies:";
// NeoForge header of an incompatibility section: an entry under it becomes incompatible-mods
// rather than a missing dependency. With an empty line between this header and the entry, the case
// expects no finding at all.
constexpr char kIncompHead[] =
    "[12:00:01] [main/ERROR] [net.neoforged.fml.loading.ModSorter/LOADING]: Found incompatible "
    "mods:";
// The actual version '[MISSING]' yields the "not installed" detail. The same entry twice still
// gives one detail, one mods_want pair and one evidence line.
constexpr char kGeckoEntry[] =
    "\tMod ID: 'geckolib', Requested by: 'alexsmobs', Expected range: '[4.2,)', Actual version: "
    "'[MISSING]'";
// A real actual version yields the wrong-version detail, which shows both the range and 2.1.0.
// mods_want puts each needed mod before the mod that needs it, without repeats, so alexsmobs
// appears once.
constexpr char kCitadelEntry[] =
    "\tMod ID: 'citadel', Requested by: 'alexsmobs', Expected range: '[2.4.3,)', Actual version: "
    "'2.1.0'";
// With range '*' under the incompatibility header, the actual version 1.0 is shown in parentheses
// after optifine. Both jars are listed, including the disabled one.
constexpr char kOptifineEntry[] =
    "\tMod ID: 'optifine', Requested by: 'rubidium', Expected range: '*', Actual version: '1.0'";
// First of the three missing-deps fixes.
constexpr char kDepsSummaryFix1[] =
    "按模组 ID 去 Modrinth 搜这个前置（选和服务器一样的加载器和 MC 版本），装进 mods 文件夹";
// The summary shows this class with dots, as net.minecraft.client.gui.screens.Screen. The stack
// frames that follow it are where a jar name may be found.
constexpr char kClientClassLine[] =
    "java.lang.RuntimeException: Attempted to load class net/minecraft/client/gui/screens/Screen "
    "for invalid dist DEDICATED_SERVER";
// Expected first in every client-only case that lists fixes.
constexpr char kClientFix1[] =
    "把这个模组从服务端禁用（mods 文件夹里改名成 .jar.disabled），客户端照常装着就行";
// Added when no jar can be named, whether nothing or only a mod ID is known. When a stack frame's
// jar suffix matches a listed file, as in the Xaeros case, only the first fix is expected.
constexpr char kClientFix2[] =
    "认不出是哪个 jar：看报错下面的堆栈，第一个不是 net.minecraft、net.neoforged、"
    "net.minecraftforge 开头的类属于哪个模组";

// A case without .rule expects no finding. These are a requirement missing its follow-up, a
// blank-split incompatibility section, a playerengine mixin miss, a plugin failure whose
// descriptor error sits too far below, and a lone duplicate header.
TEST(ModRules, Transcripts) {
  // Fabric requirements pair with the next "Currently, X is ..." line for the same X: fabric-api
  // 0.90.0 against >=0.92.0 is a wrong version, and "not installed" is missing. A pair with no
  // range gets the loader-judged wording. wrong-loader reduces 'mods/old.jar' to old.jar. A mixin
  // configuration no mod lists is credited to the text before its first dot, so
  // lithium.mixins.json goes to lithium. The failing mixin class becomes a detail.
  testing::CheckRuleCases({
      // ---- missing-deps ----
      {.name = "forge missing and wrong-version entries",
       .lines = {kDepHead, kGeckoEntry, kCitadelEntry, "[12:00:02] [main/INFO]: next"},
       .mods = kMods,
       .rule = "missing-deps",
       .summary = "少装了前置模组，或者前置的版本不对：geckolib、citadel",
       .details = {"alexsmobs 需要 geckolib（版本 [4.2,)），但没有装",
                   "alexsmobs 需要 citadel（版本 [2.4.3,)），装的是 2.1.0，版本不对"},
       .mods_want = {"geckolib", "alexsmobs", "citadel"},
       .files = {"alexsmobs-1.22.8.jar"},
       .fixes = Lines{kDepsSummaryFix1, "版本不对的，换成满足版本范围的那一版",
                      "好友的客户端也要装同样的前置"},
       .evidence = Lines{std::string(kDepHead), std::string(kGeckoEntry).substr(1),
                         std::string(kCitadelEntry).substr(1)}},
      {.name = "the same pair twice gives one detail",
       .lines = {kDepHead, kGeckoEntry, kGeckoEntry},
       .rule = "missing-deps",
       .summary = "少装了前置模组，或者前置的版本不对：geckolib",
       .details = {"alexsmobs 需要 geckolib（版本 [4.2,)），但没有装"},
       .mods_want = {"geckolib", "alexsmobs"},
       .evidence = Lines{std::string(kDepHead), std::string(kGeckoEntry).substr(1)}},
      {.name = "fabric one-line requirement with a version",
       .lines =
           {"[12:00:01] [main/ERROR]: - Mod 'Sodium Extra' (sodium-extra) 0.5.1 requires version "
            "0.5.0 or later of mod 'Sodium' (sodium), which is missing!"},
       .core = "fabric",
       .rule = "missing-deps",
       .summary = "少装了前置模组，或者前置的版本不对：sodium",
       .details = {"sodium-extra 需要 sodium（版本 0.5.0 or later），但没有装"},
       .mods_want = {"sodium", "sodium-extra"}},
      {.name = "one-line requirement naming no version",
       .lines =
           {"\t - Mod 'Mod Menu' (modmenu) 7.0 requires any version of fabric, which is missing!"},
       .core = "fabric",
       .mods = kMods,
       .rule = "missing-deps",
       .summary = "少装了前置模组，或者前置的版本不对：fabric",
       .details = {"modmenu 需要 fabric（版本 任意版本），但没有装"},
       .mods_want = {"fabric", "modmenu"},
       .files = {"modmenu-7.0.jar"}},
      {.name = "requirement with a follow-up line",
       .lines = {"Mod modmenu requires fabric-api >=0.92.0", "Currently, fabric-api is 0.90.0,",
                 "Mod jade requires fabric", "Currently, fabric is not installed",
                 "Mod foo requires bar", "Currently, bar is 1.0"},
       .core = "fabric",
       .mods = kMods,
       .rule = "missing-deps",
       .summary = "少装了前置模组，或者前置的版本不对：fabric-api、fabric、bar",
       .details = {"modmenu 需要 fabric-api（版本 >=0.92.0），装的是 0.90.0，版本不对",
                   "jade 需要 fabric（版本 任意版本），但没有装",
                   "foo 需要 bar，装的是 "
                   "1.0，加载器认为版本不对（这个模组没写清要哪一版，一般是要更新的 bar）"},
       .mods_want = {"fabric-api", "modmenu", "fabric", "jade", "bar", "foo"},
       .files = {"modmenu-7.0.jar"}},
      {.name = "requirement without its follow-up is not recorded",
       .lines = {"Mod modmenu requires fabric-api >=0.92.0", "Currently, other is 1.0",
                 "Mod a requires b", "[12:00:00] [main/INFO]: something else"},
       .core = "fabric"},
      {.name = "the file of the needing mod through a provided id",
       .lines = {kDepHead,
                 "\tMod ID: 'cloth', Requested by: 'fabric', Expected range: '[1,)', Actual "
                 "version: '[MISSING]'"},
       .mods = kMods,
       .rule = "missing-deps",
       .summary = "少装了前置模组，或者前置的版本不对：cloth",
       .details = {"fabric 需要 cloth（版本 [1,)），但没有装"},
       .mods_want = {"cloth", "fabric"},
       .files = {"fabric-api-0.92.0.jar"}},

      // ---- incompatible-mods and the sections they share with missing-deps ----
      {.name = "loader entry inside an incompatibility section",
       .lines = {kIncompHead, kOptifineEntry},
       .mods = kMods,
       .rule = "incompatible-mods",
       .summary = "有模组声明了不能和另一个模组一起装：rubidium 声明和 optifine（1.0）不兼容",
       .details = {"rubidium 声明和 optifine（1.0）不兼容"},
       .mods_want = {"rubidium", "optifine"},
       .files = {"rubidium-0.7.jar", "optifine.jar.disabled"},
       .fixes = Lines{"两个里面留一个：想留哪个由你决定，另一个禁用（改名成 .jar.disabled）"}},
      {.name = "an empty line ends the incompatibility section for one rule only",
       .lines = {kIncompHead, "", kOptifineEntry}},
      {.name = "declarations",
       .lines = {"[12:00:01] [main/ERROR]: Mod rubidium is incompatible with optifine",
                 "[12:00:01] [main/ERROR]: Mod sodium is incompatible with optifabric",
                 "[12:00:01] [main/ERROR]: Mod rubidium is incompatible with optifine"},
       .mods = kMods,
       .rule = "incompatible-mods",
       .summary = "有模组声明了不能和另一个模组一起装：rubidium 声明和 optifine 不兼容；sodium "
                  "声明和 optifabric 不兼容",
       .details = {"rubidium 声明和 optifine 不兼容", "sodium 声明和 optifabric 不兼容"},
       .mods_want = {"rubidium", "optifine", "sodium", "optifabric"},
       .files = {"rubidium-0.7.jar", "optifine.jar.disabled"}},

      // ---- client-only ----
      {.name = "client class with a mod jar in the stack",
       .lines =
           {"[12:00:01] [modloading-worker-0/ERROR] "
            "[net.minecraftforge.fml.javafmlmod.FMLModContainer/LOADING]: "
            "Failed to create mod instance. ModID: xaerominimap, class xaero.common.XaeroMinimap",
            kClientClassLine,
            "\tat "
            "net.minecraftforge.fml.loading.RuntimeDistCleaner.processClassWithFlags("
            "RuntimeDistCleaner.java:57) "
            "~[fmlloader-1.20.1-47.2.0.jar%23104!/:1.0]",
            "\tat xaero.common.XaeroMinimap.<init>(XaeroMinimap.java:40) "
            "~[Xaeros_Minimap_23.9.7_Forge_1.20.jar%23150!/:?]"},
       .mods = kMods,
       .rule = "client-only",
       .summary =
           "Xaeros_Minimap_23.9.7_Forge_1.20.jar 只能装在客户端（小地图、界面美化、光影一类），"
           "服务端加载它时用到了客户端才有的类 net.minecraft.client.gui.screens.Screen",
       .mods_want = {"xaerominimap"},
       .files = {"Xaeros_Minimap_23.9.7_Forge_1.20.jar"},
       .fixes = Lines{kClientFix1}},
      {.name = "no jar known and no class finder: the second fix",
       .lines = {kClientClassLine, "\tat net.minecraft.server.Main.main(Main.java:1)"},
       .rule = "client-only",
       .summary = "某个模组 只能装在客户端（小地图、界面美化、光影一类），"
                  "服务端加载它时用到了客户端才有的类 net.minecraft.client.gui.screens.Screen",
       .fixes = Lines{kClientFix1, kClientFix2}},
      {.name = "only a mod id: named in the summary, second fix kept",
       .lines = {"[12:00:01] [main/ERROR]: Mod journeymap has failed to load correctly",
                 kClientClassLine},
       .rule = "client-only",
       .summary = "journeymap 只能装在客户端（小地图、界面美化、光影一类），"
                  "服务端加载它时用到了客户端才有的类 net.minecraft.client.gui.screens.Screen",
       .mods_want = {"journeymap"},
       .fixes = Lines{kClientFix1, kClientFix2}},
      {.name = "a mod's own client class found through the class finder",
       .lines = {"Attempted to load class com/example/client/Hud for invalid dist DEDICATED_SERVER",
                 "\tat com.example.client.Hud.render(Hud.java:3)"},
       .find_class = true,
       .rule = "client-only",
       .summary = "hud.jar 只能装在客户端（小地图、界面美化、光影一类），"
                  "服务端加载它时用到了客户端才有的类 com.example.client.Hud",
       .files = {"hud.jar"}},
      {.name = "a missing playerengine mixin target is harmless",
       .lines = {"Attempted to load class net/minecraft/client/player/LocalPlayer for invalid dist "
                 "DEDICATED_SERVER",
                 "[12:00:01] [main/WARN] [mixin/]: @Mixin target "
                 "net.minecraft.client.player.LocalPlayer was not "
                 "found playerengine.mixins.json:LocalPlayerMixin"}},
      {.name = "any other mixin configuration is reported",
       .lines = {"Attempted to load class net/minecraft/client/player/LocalPlayer for invalid dist "
                 "DEDICATED_SERVER",
                 "[12:00:01] [main/WARN] [mixin/]: @Mixin target "
                 "net.minecraft.client.player.LocalPlayer was not "
                 "found other.mixins.json:LocalPlayerMixin"},
       .rule = "client-only",
       .summary = "某个模组 只能装在客户端（小地图、界面美化、光影一类），"
                  "服务端加载它时用到了客户端才有的类 net.minecraft.client.player.LocalPlayer"},

      // ---- wrong-loader ----
      {.name = "a Fabric mod and a Forge mod on NeoForge",
       .lines =
           {"[12:00:01] [main/WARN] [net.neoforged.fml.loading.moddiscovery.ModFile/LOADING]: File "
            "mods/sodium-fabric-0.5.8.jar is a Fabric mod and cannot be loaded",
            "[12:00:01] [main/WARN]: File 'mods/old.jar' is for Minecraft Forge or an older "
            "version of NeoForge, "
            "and cannot be loaded"},
       .core = "neoforge",
       .rule = "wrong-loader",
       .summary = "有 2 个文件是给别的加载器用的：sodium-fabric-0.5.8.jar、old.jar",
       .details = {"sodium-fabric-0.5.8.jar 是 Fabric 模组，NeoForge 加载不了",
                   "old.jar 是给 Forge（或旧版 NeoForge）的，NeoForge 加载不了"},
       .files = {"sodium-fabric-0.5.8.jar", "old.jar"},
       .fixes = Lines{"把它禁用（改名成 .jar.disabled）",
                      "到 Modrinth 找这个模组的 NeoForge 版本（同一个 MC 版本）"}},
      {.name = "a plugin among the mods",
       .lines = {"[12:00:01] [main/WARN]: File mods/EssentialsX.jar is a Bukkit or "
                 "Bukkit-implementor plugin"},
       .core = "forge",
       .rule = "wrong-loader",
       .summary = "有 1 个文件是给别的加载器用的：EssentialsX.jar",
       .details = {"EssentialsX.jar 是插件（Bukkit / Spigot / Paper 用的），不是模组"},
       .files = {"EssentialsX.jar"}},
      {.name = "a mod in a plugin server",
       .lines = {"[12:00:01 ERROR]: Could not load 'plugins/create.jar' in folder 'plugins'",
                 "org.bukkit.plugin.InvalidDescriptionException: Invalid plugin.yml"},
       .core = "paper",
       .rule = "wrong-loader",
       .summary = "有 1 个文件是给别的加载器用的：create.jar",
       .details = {"create.jar 不是插件（多半是模组），插件服加载不了"},
       .files = {"create.jar"},
       .fixes = Lines{"把它禁用（改名成 .jar.disabled）",
                      "模组要在模组服（NeoForge / Forge / Fabric）上用；插件服只能装插件"}},
      {.name = "a plugin load failure without a descriptor problem",
       .lines = {"[12:00:01 ERROR]: Could not load 'plugins/x.jar' in folder 'plugins'", "a", "b",
                 "c", "org.bukkit.plugin.InvalidDescriptionException: too far"},
       .core = "paper"},

      // ---- duplicate-mods ----
      {.name = "duplicates in both forms",
       .lines =
           {"[12:00:01] [main/ERROR]: Found duplicate mods:",
            "\tMod ID: 'jei' from mod files: jei-1.20.1-15.2.0.jar, mods/jei-1.20.1-15.3.0.jar",
            "Mod create is present in multiple files: create-a.jar, create-b.jar"},
       .rule = "duplicate-mods",
       .summary = "同一个模组装了两份（多半是更新时旧版没删）：jei、create",
       .details = {"jei 装了不止一份：jei-1.20.1-15.2.0.jar、jei-1.20.1-15.3.0.jar",
                   "create 装了不止一份：create-a.jar、create-b.jar"},
       .mods_want = {"jei", "create"},
       .files = {"jei-1.20.1-15.2.0.jar", "jei-1.20.1-15.3.0.jar", "create-a.jar", "create-b.jar"}},
      {.name = "a duplicate header alone", .lines = {"Found duplicate mods:"}},

      // ---- mixin ----
      {.name = "a mixin failure of a listed configuration",
       .lines = {"[12:00:01] [main/ERROR] [mixin/]: Mixin apply for mod create failed "
                 "create.mixins.json:ContraptionMixin "
                 "-> net.minecraft.world.entity.Entity: "
                 "org.spongepowered.asm.mixin.injection.throwables."
                 "InvalidInjectionException Critical injection failure"},
       .mods = kMods,
       .rule = "mixin",
       .summary = "模组修改游戏代码时失败了（Mixin 冲突），出问题的是：create",
       .details = {"mixin 配置 create.mixins.json 属于 create"},
       .mods_want = {"create"},
       .files = {"create-1.20.1-0.5.1.jar"},
       .fixes = Lines{"先把这个模组更新到最新版（同一个 MC 版本）",
                      "还不行就和最近新装的、同类功能的模组二选一，禁用其中一个"}},
      {.name = "a configuration no mod lists, with the failing class",
       .lines = {"[12:00:01] [main/ERROR]: Mixin [lithium.MixinBar] from phase [DEFAULT] in config "
                 "[lithium.mixins.json] FAILED during APPLY",
                 "next line names extra.mixin.json too"},
       .mods = kMods,
       .rule = "mixin",
       .summary = "模组修改游戏代码时失败了（Mixin 冲突），出问题的是：lithium、extra",
       .details = {"mixin 配置 lithium.mixins.json 属于 lithium",
                   "mixin 配置 extra.mixin.json 属于 extra", "出错的 mixin 类：lithium.MixinBar"},
       .mods_want = {"lithium", "extra"}},
      {.name = "a mixin failure without a configuration name",
       .lines = {"org.spongepowered.asm.mixin.transformer.throwables.MixinTransformerError: An "
                 "unexpected critical error"},
       .rule = "mixin",
       .summary = "有模组修改游戏代码时失败了（Mixin 冲突）"},
  });
}

}  // namespace
}  // namespace th::diag
