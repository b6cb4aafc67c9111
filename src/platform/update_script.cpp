#include "platform/update_script.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

#include "platform/process.h"
#include "util/files.h"

namespace th::platform {

namespace {

// Read every value first and drop the variables at once, so that nothing started
// later inherits them. Only the script's own programs are run through "$sys".
constexpr std::string_view kScript = R"SH(#!/bin/sh
# Tarnhold update: wait for the old process, put the new executable in its place,
# start it, delete this file. All paths come from the environment.
pid=$TH_UPDATE_PID
exe=$TH_UPDATE_EXE
new=$TH_UPDATE_NEW
dir=$TH_UPDATE_DIR
self=$TH_UPDATE_BAT
sys=$TH_UPDATE_SYS
max_waits=$TH_UPDATE_MAXWAITS
max_tries=$TH_UPDATE_MAXTRIES
pause=${TH_UPDATE_PAUSE:-1}
args=$TH_UPDATE_ARGS
token=$TH_UPDATE_TOKEN
unset TH_UPDATE_PID TH_UPDATE_EXE TH_UPDATE_NEW TH_UPDATE_DIR TH_UPDATE_BAT \
  TH_UPDATE_SYS TH_UPDATE_MAXWAITS TH_UPDATE_MAXTRIES TH_UPDATE_WAITS \
  TH_UPDATE_TRIES TH_UPDATE_PAUSE TH_UPDATE_ARGS TH_UPDATE_TOKEN
backup=$exe.old

# Whether the old process still runs. One that ended but was not yet collected by
# its parent is a zombie and counts as gone.
alive() {
  kill -0 "$pid" 2>/dev/null || return 1
  ! "$sys/grep" -q '^State:[[:space:]]*Z' "/proc/$pid/status" 2>/dev/null
}

# Moves the new executable into place; the old one is kept until that worked and put
# back when it did not.
swap() {
  had_old=0
  if [ -e "$exe" ]; then
    "$sys/mv" -f "$exe" "$backup" >/dev/null 2>&1 || return 1
    had_old=1
  fi
  "$sys/chmod" 755 "$new" >/dev/null 2>&1
  if "$sys/mv" -f "$new" "$exe" >/dev/null 2>&1; then
    "$sys/rm" -f "$backup"
    return 0
  fi
  if [ "$had_old" = 1 ]; then
    "$sys/mv" -f "$backup" "$exe" >/dev/null 2>&1
  fi
  return 1
}

waits=0
while alive; do
  waits=$((waits + 1))
  [ "$waits" -ge "$max_waits" ] && break
  "$sys/sleep" "$pause"
done

tries=0
until swap; do
  tries=$((tries + 1))
  if [ "$tries" -ge "$max_tries" ]; then
    if alive; then
      "$sys/rm" -f "$self"
      exit 0
    fi
    break
  fi
  "$sys/sleep" "$pause"
done

# The old run's options, one per line: split at line feeds only, never globbed. Its
# token goes to the new run alone, so that the page open on the old one works again.
set -f
IFS='
'
set -- $args
unset IFS
set +f
if [ -f "$exe" ]; then
  (
    cd "$dir" || exit 1
    if [ -n "$token" ]; then
      TH_RESTART_TOKEN=$token
      export TH_RESTART_TOKEN
    fi
    exec "$exe" "$@"
  ) </dev/null >/dev/null 2>&1 &
fi
"$sys/rm" -f "$self"
)SH";

constexpr std::string_view kVarPrefix = "TH_UPDATE_";

}  // namespace

std::string_view UpdateScriptText() { return kScript; }

std::vector<std::string> UpdateScriptEnv(const UpdateScript& s) {
  return {
      "TH_UPDATE_PID=" + std::to_string(s.pid),
      "TH_UPDATE_EXE=" + s.exe,
      "TH_UPDATE_NEW=" + s.new_exe,
      "TH_UPDATE_DIR=" + s.dir,
      "TH_UPDATE_BAT=" + s.script,
      "TH_UPDATE_SYS=" + s.sys,
      "TH_UPDATE_MAXWAITS=" + std::to_string(s.max_waits),
      "TH_UPDATE_MAXTRIES=" + std::to_string(s.max_tries),
      "TH_UPDATE_PAUSE=" + s.pause,
      "TH_UPDATE_ARGS=" + fmt::format("{}", fmt::join(s.args, "\n")),
      "TH_UPDATE_TOKEN=" + s.token,
  };
}

Status StartUpdateScript(const UpdateScript& s) {
  ::chmod(s.script.c_str(), 0644);  // a read-only leftover must not stop the write
  if (Status st = util::WriteFileAtomic(s.script, kScript, 0644); !st) return st;

  std::vector<std::string> env;
  for (std::string& entry : CurrentEnvironment()) {
    if (!entry.starts_with(kVarPrefix)) env.push_back(std::move(entry));
  }
  for (std::string& entry : UpdateScriptEnv(s)) env.push_back(std::move(entry));
  // "setsid -f" forks the shell into a new session and returns at once; the shell is
  // then no child of ours, belongs to no process group we kill, and has no death
  // signal, so it survives the end of this process.
  auto proc = StartProcess({.program = "setsid",
                            .args = {"-f", "/bin/sh", s.script},
                            .env = std::move(env),
                            .output_pipe = false,
                            .die_with_parent = false});
  if (!proc) return proc.error();
  ExitStatus st = (*proc)->Wait();
  if (!st.ok()) return Errorf("无法启动更新脚本：{}", st.Text());
  return Ok();
}

}  // namespace th::platform
