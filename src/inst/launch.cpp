/*
 * Turns an instance's settings into the Java argument list and into the text of "run.bat".
 * BuildArgs serves both: it checks the launch target, then emits memory flags, encodings, the
 * user's extra JVM arguments and the target. With a folder it uses this platform's argument file;
 * without one it uses the script's backslash form. log4jFlags picks mitigation flags from the game
 * version order, and withJVMFlags merges them into an argument list. The batch helpers quote
 * arguments and the title for cmd, and writeRunBat writes the script files and then the shell
 * script.
 */
#include "inst/launch.h"

#include <fmt/format.h>

#include <algorithm>

#include "inst/run_sh.h"
#include "inst/runes.h"
#include "mcsrc/registry.h"
#include "util/files.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kJarPrefix = "jar:";
constexpr std::string_view kArgsPrefix = "args:";

// The option name of an argument: everything before the first '=', or the whole argument, so
// "-Dx=1" gives "-Dx".
std::string_view KeyOf(std::string_view arg) { return arg.substr(0, arg.find('=')); }

std::string ReplaceAll(std::string s, char from, char to) {
  std::replace(s.begin(), s.end(), from, to);
  return s;
}

}  // namespace

Status checkLaunchTarget(std::string_view target) {
  std::string_view path;
  if (target.starts_with(kJarPrefix)) {
    path = target.substr(kJarPrefix.size());
  } else if (target.starts_with(kArgsPrefix)) {
    path = target.substr(kArgsPrefix.size());
  } else {
    // Targets with neither prefix are not checked.
    return Ok();
  }
  // Both separators count: the path is also used by the start script of the folder.
  std::string clean = util::CleanPath(ReplaceAll(std::string(path), '\\', '/'));
  // The absolute and drive checks look at the raw path, and the ".." checks look at the cleaned
  // one; any ':' is refused, which covers drive letters.
  bool escapes = path.starts_with('/') || path.starts_with('\\') ||
                 path.find(':') != std::string_view::npos || clean == ".." ||
                 clean.starts_with("../");
  if (escapes) return Errorf("启动目标不在服务器文件夹里：{}", target);
  return Ok();
}

namespace {

// The arguments of either form: `dir` given, the form Java on this machine starts with;
// none, the form of "run.bat" (backslashes, the target as stored).
Result<std::vector<std::string>> BuildArgs(const Settings& s, const fs::path* dir) {
  // Checked here, so launchArgs and runBatText refuse the same targets.
  if (Status st = checkLaunchTarget(s.LaunchTarget); !st) return st.error();
  std::vector<std::string> args = {fmt::format("-Xms{}M", s.XmsMB), fmt::format("-Xmx{}M", s.XmxMB),
                                   "-Dfile.encoding=UTF-8"};
  // A "gbk" console keeps the JVM's default output encoding; every other setting gets UTF-8
  // output.
  if (s.ConsoleEncoding != "gbk") {
    args.push_back("-Dstdout.encoding=UTF-8");
    args.push_back("-Dstderr.encoding=UTF-8");
  }
  args.insert(args.end(), s.ExtraJVM.begin(), s.ExtraJVM.end());
  std::string_view target = s.LaunchTarget;
  if (target.starts_with(kArgsPrefix)) {
    std::string rel(target.substr(kArgsPrefix.size()));
    // Without a folder, slashes become backslashes, so "args:libraries/x/win_args.txt" gives
    // "@libraries\x\win_args.txt".
    args.push_back("@" + (dir ? argFileFor(rel, *dir) : ReplaceAll(rel, '/', '\\')));
    args.push_back("nogui");
  } else if (target.starts_with(kJarPrefix)) {
    args.push_back("-jar");
    args.push_back(std::string(target.substr(kJarPrefix.size())));
    args.push_back("nogui");
  }
  return args;
}

}  // namespace

std::string argFileFor(std::string_view rel, const fs::path& dir) {
  fs::path file(ReplaceAll(std::string(rel), '\\', '/'));
  // The swap happens only when unix_args.txt exists as a regular file beside it in dir; a stat
  // error counts as absent.
  if (file.filename() == kWinArgsFile) {
    fs::path unix_file = file.parent_path() / kUnixArgsFile;
    std::error_code ec;
    if (fs::is_regular_file(dir / unix_file, ec)) file = unix_file;
  }
  // On Windows this turns "/" into "\"; elsewhere it leaves the path unchanged.
  return file.make_preferred().string();
}

Result<std::vector<std::string>> launchArgs(const Settings& s, const fs::path& dir) {
  return BuildArgs(s, &dir);
}

std::vector<std::string> log4jFlags(const Settings& s, const fs::path& dir,
                                    const VersionOrder& order) {
  // Proxy cores get no log4j flags.
  if (mcsrc::KindOf(s.Core) == "proxy") return {};
  // newer tells whether the game version is at least 1.18.1; without an order function the case
  // counts as undecided.
  std::optional<bool> newer = order ? order(s.MC, "1.18.1") : std::nullopt;
  std::vector<std::string> flags;
  if (!newer) {
    // The order cannot tell: keep what the user's arguments already hold.
    for (const auto& a : s.ExtraJVM) {
      if (a == kNoLookupsFlag || a == kLog4jConfigFlag) flags.push_back(a);
    }
  } else if (!*newer) {
    flags.push_back(std::string(kNoLookupsFlag));
    if (!order(s.MC, "1.17").value_or(false)) flags.push_back(std::string(kLog4jConfigFlag));
  }
  std::error_code ec;
  // The config flag names a file in the folder and is dropped when that file is missing, even when
  // the flag came from ExtraJVM; an error counts as missing.
  if (!fs::exists(dir / kLog4jConfigFile, ec)) {
    std::erase(flags, std::string(kLog4jConfigFlag));
  }
  return flags;
}

std::vector<std::string> withJVMFlags(const std::vector<std::string>& args,
                                      const std::vector<std::string>& flags) {
  // present[i] marks that flags[i] was already kept from args.
  std::vector<bool> present(flags.size(), false);
  std::vector<std::string> out;
  for (const auto& a : args) {
    std::string_view key = KeyOf(a);
    bool keyed = false;
    bool keep = false;
    // An argument whose key matches a flag survives only as the first copy of an equal flag. With
    // flags ["-Da=1"], the args "-Da=2", "-Da=1", "-Da=1" become just "-Da=1". Arguments with
    // unmatched keys pass through.
    for (size_t i = 0; i < flags.size(); ++i) {
      if (KeyOf(flags[i]) != key) continue;
      keyed = true;
      if (a == flags[i] && !present[i]) {
        present[i] = true;
        keep = true;
        break;
      }
    }
    if (!keyed || keep) out.push_back(a);
  }
  for (size_t i = 0; i < flags.size(); ++i) {
    if (present[i]) continue;
    if (std::find(out.begin(), out.end(), flags[i]) != out.end()) continue;  // given twice
    out.push_back(flags[i]);
  }
  return out;
}

// Control characters become spaces, so a value cannot break a script line.
char32_t batNoControl(char32_t r) { return runes::IsControl(r) ? U' ' : r; }

// Backslashes are counted and doubled only before a quote or the closing quote, so "C:\dir\"
// becomes "C:\dir\\". A quote becomes two quotes, and % is doubled so that cmd expands no
// variable.
std::string batQuoteArg(std::string_view arg) {
  std::string out = "\"";
  size_t slashes = 0;
  for (size_t i = 0; i < arg.size();) {
    size_t len;
    char32_t r = batNoControl(runes::Decode(arg, i, &len));
    i += len;
    if (r == '\\') {
      ++slashes;
      continue;
    }
    if (r == '"') {
      out.append(slashes * 2, '\\');
      out += "\"\"";
    } else if (r == '%') {
      out.append(slashes, '\\');
      out += "%%";
    } else {
      out.append(slashes, '\\');
      runes::Append(&out, r);
    }
    slashes = 0;
  }
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

// Escapes for cmd: "%" and "^" are doubled, and the operators & | < > ( ) get a "^" prefix, so
// "A&B" becomes "A^&B".
std::string batEscapeTitle(std::string_view title) {
  std::string out;
  for (size_t i = 0; i < title.size();) {
    size_t len;
    char32_t r = batNoControl(runes::Decode(title, i, &len));
    i += len;
    switch (r) {
      case '%':
        out += "%%";
        break;
      case '^':
        out += "^^";
        break;
      case '&':
      case '|':
      case '<':
      case '>':
      case '(':
      case ')':
        out += '^';
        out += static_cast<char>(r);
        break;
      default:
        runes::Append(&out, r);
    }
  }
  return out;
}

Result<std::string> runBatText(const Settings& s) {
  // With no folder, an argument file keeps the stored Windows form.
  auto args = BuildArgs(s, nullptr);
  if (!args) return args.error();
  std::string cmd = batQuoteArg(s.JavaPath);
  for (const auto& a : *args) {
    cmd += ' ';
    cmd += batQuoteArg(a);
  }
  std::string text;
  // chcp 65001 lets cmd read the UTF-8 bytes of the name and paths, "cd /d "%~dp0"" starts in the
  // script's own folder, and pause keeps the window open after the server exits.
  for (const std::string& line :
       {std::string("@echo off"), std::string("setlocal DisableDelayedExpansion"),
        std::string("chcp 65001 >nul"), "title " + batEscapeTitle(s.Name) + " - Tarnhold",
        std::string("cd /d \"%~dp0\""), cmd, std::string("pause")}) {
    text += line;
    text += "\r\n";
  }
  return text;
}

Status writeRunBat(const Settings& s, const fs::path& dir) {
  auto text = runBatText(s);
  // A refused target is returned before any file is written.
  if (!text) return text.error();
  if (s.LaunchTarget.starts_with(kArgsPrefix)) {
    std::string jvm = fmt::format("# Tarnhold 生成\n-Xms{}M\n-Xmx{}M\n", s.XmsMB, s.XmxMB);
    (void)util::WriteFileAtomic(dir / "user_jvm_args.txt", jvm, 0644);  // a hand-start aid
  }
  Status st = util::WriteFileAtomic(dir / "run.bat", *text, 0644);
  // Nothing is written to run.sh when run.bat fails, and an error from either is wrapped the same
  // way.
  if (st) st = writeRunSh(s, dir);  // what a person starts by hand on this platform
  if (!st) return Error::Wrap("写入启动脚本失败: " + st.error().message(), st.error());
  return Ok();
}

}  // namespace th::inst
