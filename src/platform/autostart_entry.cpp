/*
 * Reads, writes and removes XDG autostart desktop entries, each a file named after its id in a
 * given folder, and quotes arguments for their Exec line. Reading scans only the [Desktop Entry]
 * group line by line, skipping blank lines and comments. Writing always produces a complete new
 * file through an atomic write rather than editing the old one.
 */
#include "platform/autostart_entry.h"

#include <cstdlib>
#include <filesystem>

#include "util/files.h"
#include "util/text.h"

namespace th::platform {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGroup = "[Desktop Entry]";

std::string EntryPath(const std::string& dir, std::string_view id) {
  return (fs::path(dir) / (std::string(id) + ".desktop")).string();
}

// Splits "Key = value" into its key and value; false for lines that are no entry.
bool SplitEntry(std::string_view line, std::string_view* key, std::string_view* value) {
  // Only the first '=' splits, so a value may itself contain '='; spaces around key and value are
  // trimmed.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return false;
  *key = util::TrimSpace(line.substr(0, eq));
  *value = util::TrimSpace(line.substr(eq + 1));
  return true;
}

}  // namespace

std::string AutostartDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative or empty XDG_CONFIG_HOME is ignored and HOME is used instead.
  if (xdg != nullptr && xdg[0] == '/') return (fs::path(xdg) / "autostart").string();
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] != '\0') {
    return (fs::path(home) / ".config" / "autostart").string();
  }
  // An empty folder makes reading return "", writing fail and removing succeed.
  return "";
}

std::string ReadAutostartCommand(const std::string& dir, std::string_view id) {
  if (dir.empty()) return "";
  auto text = util::ReadFile(EntryPath(dir, id));
  if (!text) return "";
  bool in_group = false;
  std::string exec;
  for (const std::string& raw : util::Split(*text, "\n")) {
    std::string_view line = util::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header ends the Desktop Entry group, so keys in later groups are ignored;
      // a repeated [Desktop Entry] header turns reading back on.
      in_group = line == kGroup;
      continue;
    }
    std::string_view key, value;
    if (!in_group || !SplitEntry(line, &key, &value)) continue;
    // Hidden=true anywhere in the group empties the result, even after an Exec line was seen.
    if (key == "Hidden" && value == "true") return "";
    // A repeated Exec key keeps the last value.
    if (key == "Exec") exec = std::string(value);
  }
  return exec;
}

Status WriteAutostartEntry(const std::string& dir, std::string_view id, std::string_view name,
                           std::string_view exec) {
  if (dir.empty()) return Error("找不到用户的配置文件夹（HOME 未设置）");
  std::error_code ec;
  // An existing folder is no error; ec is set only when creation fails.
  fs::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir, ec.message());
  std::string text = fmt::format(
      "{}\nType=Application\nName={}\nExec={}\nTerminal=false\n"
      "X-GNOME-Autostart-enabled=true\n",
      kGroup, name, exec);
  return util::WriteFileAtomic(EntryPath(dir, id), text, 0644);
}

Status RemoveAutostartEntry(const std::string& dir, std::string_view id) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  const std::string path = EntryPath(dir, id);
  fs::remove(path, ec);
  // A missing file counts as success, so removing twice is harmless.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("remove {}: {}", path, ec.message());
  }
  return Ok();
}

std::string DesktopExecQuote(std::string_view arg) {
  // The quoting rule first, then the string-value escapes over its result.
  std::string quoted = "\"";
  for (char c : arg) {
    // Example: the argument a"b% becomes "a\"b%%" after this pass.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
    if (c == '%') quoted.push_back('%');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  std::string out;
  for (char c : quoted) {
    // This pass escapes the backslashes the first one added, so a backslash in arg ends up as four
    // characters and the earlier example becomes "a\\"b%%".
    const char* escape = c == '\\'   ? "\\\\"
                         : c == '\n' ? "\\n"
                         : c == '\r' ? "\\r"
                         : c == '\t' ? "\\t"
                                     : nullptr;
    if (escape != nullptr) {
      out += escape;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace th::platform
