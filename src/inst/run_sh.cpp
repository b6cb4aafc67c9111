/*
 * Builds the text of run.sh from the same argument list launchArgs gives and writes it into the
 * server folder. If the arguments cannot be built, runShText returns that error and writeRunSh
 * writes nothing.
 */
#include "inst/run_sh.h"

#include "inst/launch.h"
#include "inst/runes.h"
#include "util/files.h"

namespace th::inst {

std::string shQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens it, so it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

Result<std::string> runShText(const Settings& s, const std::filesystem::path& dir) {
  auto args = launchArgs(s, dir);  // the form Java on this platform starts with
  if (!args) return args.error();
  std::string name;
  for (size_t i = 0; i < s.Name.size();) {
    size_t len;
    // The name ends up in a "#" comment, so control characters are mapped through batNoControl.
    // Otherwise a line feed in the name would end the comment and start a command line.
    runes::Append(&name, batNoControl(runes::Decode(s.Name, i, &len)));
    i += len;
  }
  // exec replaces the shell with Java.
  std::string cmd = "exec " + shQuote(s.JavaPath);
  for (const auto& a : *args) cmd += " " + shQuote(a);
  return "#!/bin/sh\n# " + name + " - Tarnhold\ncd \"$(dirname -- \"$0\")\" || exit 1\n" + cmd +
         "\n";
}

Status writeRunSh(const Settings& s, const std::filesystem::path& dir) {
  auto text = runShText(s, dir);
  if (!text) return text.error();
  return util::WriteFileAtomic(dir / "run.sh", *text, 0755);
}

}  // namespace th::inst
