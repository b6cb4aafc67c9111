// Every regular expression of the diagnosis, compiled once into one read-only table.
//
// Pats() builds the table on its first call (thread-safe) and stops the process when a
// pattern does not compile; afterwards the table is only read. All() lists every pattern
// so that a test can check that each one compiles. Package-internal.
#pragma once

#include <re2/re2.h>

#include <deque>
#include <string_view>
#include <vector>

namespace th::diag {

// Members are initialised in declaration order: store_ and all_ come before the pattern fields, so
// they exist when each field's initialiser calls add(). Moving them below the patterns would break
// this.
class Patterns {
 public:
  Patterns() = default;
  // Copying is deleted because each pattern field is a reference into store_; a copy would still
  // refer to the source's storage.
  Patterns(const Patterns&) = delete;
  Patterns& operator=(const Patterns&) = delete;

  // One pointer per add() call, in the order of the fields below.
  const std::vector<const RE2*>& All() const { return all_; }

 private:
  std::deque<RE2> store_;  // a deque keeps the references below valid while it grows
  std::vector<const RE2*> all_;
  const RE2& add(std::string_view pattern);

 public:
  // ---- Line preparation and the exit verdict ----
  const RE2& chatPrefix = add(R"(^(\[[A-Za-z0-9_ ]{1,16}\] |\* [A-Za-z0-9_]{1,16} ))");
  const RE2& stopMarker = add(
      R"(^\[Tarnhold\] (正在保存世界并停止服务器|强制结束进程|停止超时，强制结束进程|服务器正在关闭（有人执行了 stop）))");
  // Case-insensitive and with an optional slash: "> STOP" and "> /stop now" match, "> stopwatch"
  // does not.
  const RE2& typedStop = add(R"(^> /?(?i:stop)(\s|$))");
  const RE2& exitMarker = add(R"(^\[Tarnhold\] (服务器进程已退出|服务器已正常关闭))");

  // ---- Missing dependencies (also read by the incompatibility rule) ----
  const RE2& depHeader = add(R"(Missing or unsupported mandatory dependencies)");
  const RE2& incompHeader = add(R"(Incompatibilities between mods|Found incompatible mods)");
  // Group 3 may be empty (.*?); the other three groups hold at least one character.
  const RE2& loaderEntry = add(
      R"(Mod ID: '(.+?)', Requested by: '(.+?)', Expected range: '(.*?)', Actual version: '(.+?)')");
  // Group 3 is empty for "any version"; the required id is group 4 in the "mod 'name' (id)" form
  // and group 5 in the bare form, exactly one of the two.
  const RE2& oneLineReq = add(
      R"(Mod '(.+?)' \((\S+)\) \S+ requires (?:version (.+?)|any version) of (?:mod '.+?' \((\S+)\)|(\S+)), which is missing)");
  // The optional group 3 is the version text; trailing whitespace is left outside it.
  const RE2& reqWithFollow = add(R"(Mod (\S+) requires (\S+)(?: (.+?))?\s*$)");
  // Group 2 is either "not installed" or a single token.
  const RE2& followUp = add(R"(Currently, (\S+) is (not installed|\S+))");

  // ---- Client-only mods ----
  const RE2& invalidDist =
      add(R"(Attempted to load class (\S+) for invalid dist DEDICATED_SERVER)");
  // Group 1 is the class (the method name is split off), group 2 the jar when a "[...jar" follows.
  // Example: "at a.b.Foo.bar(Foo.java:1) ~[x-1.jar:?]" gives "a.b.Foo" and "x-1.jar".
  const RE2& stackFrame = add(R"(^\s*at ([\w$.]+)\.[\w$<>]+\(.*?\)(?: ~?\[([^\]%!:]+\.jar))?)");
  // Anchored, so only the leading package of a class counts.
  const RE2& frameworkClass = add(
      R"(^(net\.minecraft|net\.minecraftforge|net\.neoforged|java\.|javax\.|jdk\.|sun\.|cpw\.mods|org\.spongepowered|com\.mojang|org\.objectweb|org\.apache|com\.google|io\.netty|MC-BOOTSTRAP))");
  // Case-insensitive; the name must be followed by "-" or ".", so "forge-1.jar" matches and
  // "forgery.jar" does not.
  const RE2& frameworkJar = add(
      R"((?i)^(forge|neoforge|fmlloader|fmlcore|javafmllanguage|lowcodelanguage|mclanguage|server|minecraft|loader|securejarhandler|bootstraplauncher|modlauncher|mixin|sponge-mixin)[-.])");
  // Each alternative has its own group, so exactly one of groups 1 to 3 is set.
  const RE2& modIdNear =
      add(R"(Mod (\S+) has failed to load correctly|for modid (\S+)|ModID: ([\w\-]+))");
  // Group 1 is the target class, group 2 the json file.
  const RE2& missingMixinTarget = add(R"(@Mixin target (\S+) was not found (\S+\.json):)");

  // ---- Wrong loader ----
  const RE2& loaderMismatch = add(
      R"(File (.+?) is (a Fabric mod|for Minecraft Forge or an older version of NeoForge|a Bukkit or Bukkit-implementor))");
  // Group 1 is the jar, group 2 the folder.
  const RE2& pluginLoadFailure = add(R"(Could not load '(.+?\.jar)' in folder '(.+?)')");
  const RE2& pluginDescriptor = add(
      R"(InvalidDescriptionException|Invalid plugin\.yml|plugin\.yml not found|does not contain plugin\.yml)");

  // ---- Duplicate and incompatible mods ----
  const RE2& dupHeader = add(R"(Found duplicate mods)");
  // Group 2 takes the rest of the line, the whole file list.
  const RE2& dupEntry = add(R"(Mod ID: '(.+?)' from mod files: (.+)$)");
  const RE2& dupEntryOld = add(R"(Mod (\S+) is present in multiple files: (.+)$)");
  const RE2& incompDecl = add(R"(Mod (\S+) is incompatible with (\S+))");

  // ---- Mixin failures ----
  const RE2& mixinFailure = add(
      R"(MixinApplyError|InvalidInjectionException|InvalidMixinException|MixinTransformerError|Mixin application of .+ has failed|Mixin \[.+?\] from phase \[\w+\] in config \[.+?\] FAILED during APPLY)");
  // Three alternatives, one group each: "[...]" config text, "x.mixins.json" style names, or names
  // ending in "mixins.json".
  const RE2& mixinConfig =
      add(R"(in config \[(.+?)\]|\b([\w.\-]+\.mixins?\.json)\b|\b([\w.\-]+mixins\.json)\b)");
  const RE2& mixinClass = add(R"(Mixin \[([^\]]+)\] from phase)");

  // ---- Java ----
  const RE2& classVersion = add(
      R"(UnsupportedClassVersionError: (\S+) has been compiled by a more recent version of the Java Runtime \(class file version (\d+)\.\d+\), this version of the Java Runtime only recognizes class file versions up to (\d+)\.\d+)");
  const RE2& oldForgeCast =
      add(R"(ClassLoaders\$AppClassLoader cannot be cast to class java\.net\.URLClassLoader)");
  const RE2& missingFeature = add(R"(Mod (\S+) is missing a feature it requires to run)");
  const RE2& featureExplain = add(R"(It requires (.+?) but (.+?) is available)");
  // The option lands in group 1 or group 2, depending on the wording.
  const RE2& badOption = add(R"(Unrecognized VM option '(.+?)'|Unrecognized option: (\S+))");
  const RE2& noJVM = add(R"(Could not create the Java Virtual Machine)");

  // ---- Port ----
  const RE2& bindFailure = add(
      R"(\*\*\*\* FAILED TO BIND TO PORT|Address already in use|java\.net\.BindException|Couldn't bind to)");
  // Group 1 may be empty, as in "on :25565".
  const RE2& serverAddress = add(R"(Starting Minecraft server on (\S*):(\d+))");
  // Both spellings are accepted; group 1 is the listener.
  const RE2& secondaryListener = add(R"(Unable to initiali[sz]e (query|rcon|RCON))");

  // ---- Memory, watchdog, EULA ----
  const RE2& heapAtStart = add(
      R"(Could not reserve enough space for .*object heap|There is insufficient memory for the Java Runtime Environment to continue|Invalid maximum heap size|Native memory allocation \(\w+\) failed)");
  const RE2& outOfMemory =
      add(R"(OutOfMemoryError: (Java heap space|GC overhead limit exceeded|Metaspace))");
  // Group 1 keeps decimals, as in "2.5".
  const RE2& slowTick =
      add(R"(A single server tick took ([\d.]+) seconds \(should be max 0\.05\))");
  const RE2& forcedStop = add(R"(Considering it to be crashed, server will forcibly shutdown)");
  const RE2& eula = add(R"(You need to agree to the EULA in order to run the server)");

  // ---- Client mismatch ----
  const RE2& channelFailure =
      add(R"re([Cc]hannel of mod "?([^"\s]+?)"? failed to connect: (.+))re");
  const RE2& unmoddedClient = add(
      R"(You are trying to connect to a server that is running (NeoForge|Forge), but you are not)");
  const RE2& voiceVersions =
      add(R"(has incompatible voice chat version \(server=(\S+), client=(\S+)\))");
  const RE2& modListMismatch = add(
      R"(mismatched mod channel list|This server has mods that require (?:Forge|NeoForge) to be installed on the client|Mod rejections)");
  // Group 1 is the name; an optional "(/...)" part between name and "lost connection" is skipped.
  const RE2& disconnect = add(R"(^(\S+?) (?:\(/[^)]*\) )?lost connection: )");
  // Group 1 is the name field, ending at a comma, "]" or whitespace.
  const RE2& profile = add(R"(GameProfile@?[0-9a-fA-F]*\[.*?\bname=([^,\]\s]+))");

  // ---- Broken configuration ----
  const RE2& configLoadFailure = add(
      R"(Failed loading config file (\S+?) of type (\w+) for modid (\S+)|Failed to load config(?:uration)? file (\S+)|Error loading config(?:uration)? file (\S+))");
  const RE2& configParse = add(
      R"(nightconfig\.core\.io\.ParsingException|ParsingException: (Invalid|Not enough data|Unexpected)|Invalid TOML)");
  // Group 1 is the path from the config folder on, with either slash kind.
  const RE2& configPath = add(
      R"(((?:config|defaultconfigs|serverconfig)[\\/][\w.\-\\/]+\.(?:toml|json5?|cfg|properties|yml|yaml|txt|snbt)))");

  // ---- Condensing and summaries ----
  const RE2& level = add(R"(/(WARN|ERROR|FATAL)\]|^\[\d{2}:\d{2}:\d{2} (WARN|ERROR|FATAL)\])");
  // Four line starts: a thread exception, "Caused by: ", a bare exception class, or text before
  // "SomethingException: ".
  const RE2& exceptionHead = add(
      R"(^(?:Exception in thread|Caused by: |[\w.$]+(?:Exception|Error)(?::|$)|\S.*\b[\w.$]+(?:Exception|Error): ))");
  // Frame lines and the "... N more" line that stands for omitted frames.
  const RE2& stackLine = add(R"(^\s+at |^\s*\.\.\. \d+ more)");
  // Matches "[12:34:56] " and "[12:34:56 INFO] "; the space after it is optional.
  const RE2& timePrefix = add(R"(^\[\d{2}:\d{2}:\d{2}(?: \w+)?\] ?)");
  const RE2& crashKey = add(
      R"(^\s*(Suspected Mods?:|Minecraft Version:|Minecraft Version ID:|Operating System:|Java Version:|Java VM Version:|Memory:|JVM Flags:|ModLauncher:|FML Loader:|Forge:|NeoForge:|Fabric Loader:|Loaded Mods|Server Running:|Is Modded:|Type:))");
};

// The one table; built on the first call.
const Patterns& Pats();

}  // namespace th::diag
