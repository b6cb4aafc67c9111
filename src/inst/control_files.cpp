/*
 * Decides which paths of a server folder belong to the application, deletes them from a freshly
 * unpacked folder, and judges the "level-name" value. IsControlFile turns separators to "/" and
 * the path to lower case, then matches the fixed lists. ScrubControlFiles removes the same lists
 * directly under the folder, and skips a control folder whose way in passes through a link.
 * SafeLevelName refuses absolute, drive, escaping and device names. LevelName and CheckLevelName
 * read "server.properties" to apply that rule, and CheckLevelName also compares what two readers
 * make of the value.
 */
#include "inst/control_files.h"

#include <algorithm>
#include <vector>

#include "inst/props.h"
#include "util/files.h"
#include "util/text.h"

namespace th::inst {

namespace fs = std::filesystem;

namespace {

// Appended to the value when the two property readers disagree, so the caller shows what was found
// together with the doubt.
constexpr std::string_view kAmbiguous = "（这一项在文件里的写法有歧义）";

// A name that Windows opens as a device, also with an extension after it.
bool IsDeviceName(std::string_view element) {
  // The base ends at the first dot or colon, so "nul.txt" gives "nul" and "COM1:x" gives "COM1".
  // Trailing blanks go too, so "CON " still counts.
  std::string_view base = element.substr(0, element.find_first_of(".:"));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper = util::ToUpperASCII(base);
  for (std::string_view dev : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (upper == dev) return true;
  }
  // Only COM1 to COM9 and LPT1 to LPT9 match: "COM0" fails the digit test and "COM10" fails the
  // size test.
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) &&
         upper[3] >= '1' && upper[3] <= '9';
}

// True when `rel` (forward slashes) can be reached from `dir` without passing through
// a symbolic link on the way (the last element may be one: it is removed, not followed).
bool NoLinkOnTheWay(const fs::path& dir, std::string_view rel) {
  fs::path p = dir;
  auto parts = util::Split(rel, "/");
  // The last element is left unchecked because it is removed, not entered. Empty parts from
  // doubled slashes are skipped.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) continue;
    p /= parts[i];
    std::error_code ec;
    // An error leaves a status that is not a link, so a missing element counts as no link.
    if (fs::is_symlink(fs::symlink_status(p, ec))) return false;
  }
  return true;
}

}  // namespace

bool IsControlFile(std::string_view rel) {
  std::string p(rel);
  // For example, "Logs\\latest.log" becomes "logs/latest.log" and matches the prefix "logs/".
  std::replace(p.begin(), p.end(), '\\', '/');
  p = util::ToLowerASCII(p);
  for (auto f : controlFiles) {
    if (p == f) return true;
  }
  for (auto prefix : controlPrefixes) {
    if (p.starts_with(prefix)) return true;
  }
  return false;
}

void ScrubControlFiles(const fs::path& dir) {
  std::error_code ec;
  // remove deletes a link itself, not its target. A missing file only sets ec, which is ignored.
  for (auto f : controlFiles) fs::remove(dir / f, ec);
  for (auto prefix : controlPrefixes) {
    // "config/tarnhold/" gives "config/tarnhold", so only "config" is checked for a link and
    // remove_all takes the last element. ".tarnhold/" has nothing to check.
    std::string_view rel = prefix.substr(0, prefix.size() - 1);  // without the final "/"
    if (!NoLinkOnTheWay(dir, rel)) continue;
    fs::remove_all(dir / rel, ec);
  }
}

bool SafeLevelName(std::string_view name) {
  std::string n(util::TrimSpace(name));
  if (n.empty()) return false;
  // A leading slash or backslash, or any colon (a drive or stream), is refused before the path is
  // cleaned.
  if (n.front() == '/' || n.front() == '\\' || n.find(':') != std::string::npos) return false;
  std::replace(n.begin(), n.end(), '\\', '/');
  std::string clean = util::CleanPath(n);
  // After cleaning, "a/../../b" becomes "../b" and is refused, as are "." and "..".
  if (clean == "." || clean == ".." || clean.starts_with("../")) return false;
  for (const auto& element : util::Split(clean, "/")) {
    if (IsDeviceName(element)) return false;
    std::string_view rest = element;
    while (!rest.empty() && (rest.back() == '.' || rest.back() == ' ')) rest.remove_suffix(1);
    if (rest.empty()) return false;
  }
  return true;
}

std::string LevelName(const fs::path& dir) {
  auto props = javaPropsOf(dir / "server.properties");
  if (props) {
    // An unsafe value falls back to "world", the same as a missing key.
    if (auto it = props->find("level-name"); it != props->end() && SafeLevelName(it->second)) {
      return std::string(util::TrimSpace(it->second));
    }
  }
  return "world";
}

std::pair<std::string, bool> CheckLevelName(const fs::path& dir) {
  auto data = util::ReadFile(dir / "server.properties");
  // An unreadable file is treated like an empty value.
  if (!data) return {"", true};
  PropMap full = JavaProps(*data);
  std::string a;
  if (auto it = full.find("level-name"); it != full.end()) a = util::TrimSpace(it->second);
  std::string b;
  // b comes from the line reader with Java escapes undone, and a comes from the full parser. They
  // differ when the file's escapes or continuations are read two ways.
  if (auto v = ParseProps(*data).Get("level-name")) b = util::TrimSpace(unescapeJava(*v));
  // On a mismatch, the full parser's value is shown, or the line reader's when the first is empty.
  if (a != b) return {(a.empty() ? b : a) + std::string(kAmbiguous), false};
  if (!a.empty()) return {a, SafeLevelName(a)};
  return {"", true};
}

}  // namespace th::inst
