/*
 * Parses the command line into Flags. Each argument is split into a name and an optional value
 * after '=', matched against kOptions, and used to set a switch or the integer port. ParseInt
 * reads 64-bit literals with a sign, a base prefix and underscores, and UnderscoresOK checks where
 * the underscores sit. Any problem becomes Fail's exit code 2 with the usage text appended.
 */
#include "main/flags.h"

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/text.h"

namespace th::main {

namespace {

struct Option {
  const char* name;
  bool is_switch;
  const char* help;
};

// Listed in the order the usage shows them (by name).
constexpr Option kOptions[] = {
    {"mcp", true,
     "MCP 的 stdio 桥：由 AI 工具当子进程启动，把消息转给同一目录下运行着的 "
     "Tarnhold（不打开窗口）"},
    {"minimized", true, "启动后隐藏窗口到托盘（配合开机自启）"},
    {"nogui", true, "仅启动本地服务，不打开窗口"},
    {"port", false, "本地 Web 端口（被占用时自动改用随机端口）"},
};

// Sets bit 0x20, which lowercases ASCII capitals. Other characters may change too, but none lands
// in 'a'..'z', so the letter-range tests stay exact.
char Lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores may only separate digits (or follow a base prefix), as in integer literals.
bool UnderscoresOK(std::string_view s) {
  // saw holds the kind of the last character: '^' for the start, '0' for a digit or base prefix,
  // '_' for an underscore and '!' for anything else. So "1_000" and "0x_ff" pass, while "1__0" and
  // "1_" fail.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // Any other character right after an underscore fails, as in "1_.".
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

enum class IntError { kNone, kSyntax, kRange };

// An integer literal with optional sign and 0x/0o/0b/0 prefix, 64-bit.
IntError ParseInt(std::string_view text, int64_t& out) {
  std::string_view s = text;
  if (s.empty()) return IntError::kSyntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return IntError::kSyntax;
  }
  unsigned base = 10;
  // A leading 0 selects base 8, or the b/o/x base when at least one character follows the prefix.
  // "0x1f" is 31, "017" is 15, and "0x" alone is an octal 0 followed by an invalid 'x'.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      base = 8, s.remove_prefix(1);
    }
  }
  uint64_t n = 0;
  bool underscores = false;
  // Letters map to 10–35 and must be below the base, so '9' in octal or 'g' in hex is a syntax
  // error. Underscores are skipped here and the whole text is checked afterwards.
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return IntError::kSyntax;
    }
    if (d >= base) return IntError::kSyntax;
    // n * base + d fits in uint64 exactly when n <= (max - d) / base, so overflow is caught before
    // the multiply.
    if (n > (UINT64_MAX - d) / base) return IntError::kRange;
    n = n * base + d;
  }
  if (underscores && !UnderscoresOK(text)) return IntError::kSyntax;
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  // Positive values go up to 2^63-1 and negative ones down to -2^63. "-9223372036854775808"
  // passes, while the same digits without the sign are out of range.
  if ((!neg && n >= kLimit) || (neg && n > kLimit)) return IntError::kRange;
  // Unsigned 0 - n wraps, so the conversion gives -n, even for n = 2^63.
  out = neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return IntError::kNone;
}

ParsedFlags Fail(const std::string& problem) {
  return {.run = false, .exit_code = 2, .output = problem + "\n" + UsageText()};
}

}  // namespace

std::string UsageText() {
  std::string out = "Usage of tarnhold:\n";
  for (const Option& o : kOptions) {
    // Switches show no type. The port shows " int" and, below, its default.
    out += fmt::format("  -{}{}\n    \t{}", o.name, o.is_switch ? "" : " int", o.help);
    if (!o.is_switch) out += fmt::format(" (default {})", kDefaultPort);
    out += "\n";
  }
  return out;
}

ParsedFlags ParseFlags(const std::vector<std::string>& args) {
  ParsedFlags result{.run = true};
  Flags& flags = result.flags;
  // i advances inside the loop: past the name, and again when -port takes the next argument.
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    // A lone "-" or any argument not starting with '-' ends parsing and leaves the rest unread.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-option argument
    size_t minuses = 1;
    if (arg[1] == '-') {
      minuses = 2;
      if (arg.size() == 2) break;  // "--" ends the options
    }
    std::string name = arg.substr(minuses);
    // Rejects "---x" and "-=1".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    ++i;
    std::optional<std::string> value;
    // "-port=80" splits into "port" and "80". "-nogui=" gives an empty value, which the switch
    // branch rejects.
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* opt = nullptr;
    for (const Option& o : kOptions) {
      if (name == o.name) opt = &o;
    }
    if (opt == nullptr) {
      // -h and -help are not in kOptions, so they are caught here and stop parsing with exit code
      // 0.
      if (name == "h" || name == "help")
        return {.run = false, .exit_code = 0, .output = UsageText()};
      return Fail("flag provided but not defined: -" + name);
    }
    if (opt->is_switch) {
      bool on = true;
      if (value) {
        if (*value == "true") {
          on = true;
        } else if (*value == "false") {
          on = false;
        } else {
          return Fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                  util::Quote(*value), name));
        }
      }
      if (name == "nogui") flags.nogui = on;
      if (name == "minimized") flags.minimized = on;
      if (name == "mcp") flags.mcp = on;
      continue;
    }
    if (!value) {
      if (i >= args.size()) return Fail("flag needs an argument: -" + name);
      // The next argument is taken even if it starts with '-', so "-port -nogui" reports a parse
      // error for "-nogui".
      value = args[i++];
    }
    int64_t port = 0;
    switch (ParseInt(*value, port)) {
      case IntError::kSyntax:
        return Fail(
            fmt::format("invalid value {} for flag -{}: parse error", util::Quote(*value), name));
      case IntError::kRange:
        return Fail(fmt::format("invalid value {} for flag -{}: value out of range",
                                util::Quote(*value), name));
      case IntError::kNone:
        // Parsing checks only the 64-bit range, so negative ports and ports above 65535 get
        // through.
        flags.port = port;
    }
  }
  return result;
}

std::vector<std::string> RestartArgs(const Flags& flags, int actual_port) {
  std::vector<std::string> args;
  // -minimized and -mcp are never carried over, and the port is the one actually bound rather than
  // flags.port.
  if (flags.nogui) args.push_back("-nogui");
  args.push_back("-port");
  args.push_back(std::to_string(actual_port));
  return args;
}

}  // namespace th::main
