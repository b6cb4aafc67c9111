#include "mclog/mclog.h"

#include <re2/re2.h>

#include "util/fixed_text.h"

namespace th::mclog {
namespace {

constexpr size_t npos = std::string_view::npos;

// The fixed texts of the join and leave rules, looked for in every console line. Never
// destroyed: parsing may still run on other threads while the program exits.
const util::FixedText& LoggedInText() {
  static const auto* text = new util::FixedText("] logged in with entity id ");
  return *text;
}
constexpr std::string_view kLostConnection = " lost connection: ";
const util::FixedText& LostConnectionText() {
  static const auto* text = new util::FixedText(kLostConnection);
  return *text;
}

// The patterns, compiled once on first use and never destroyed (parsing may still run on
// other threads while the program exits).
struct Patterns {
  RE2 forge_head{R"(^\[(\d{2}:\d{2}:\d{2})\] \[([^\]]+)/([A-Z]+)\] \[([^\]]*)\]: (.*)$)"};
  RE2 vanilla_head{R"(^\[(\d{2}:\d{2}:\d{2})\] \[([^\]]+)/([A-Z]+)\]: (.*)$)"};
  RE2 paper_head{R"(^\[(\d{2}:\d{2}:\d{2}) ([A-Z]+)\]: (.*)$)"};
  RE2 chat_strict{R"(^(\[Not Secure\] )?<([A-Za-z0-9_]{1,16})> (.*)$)"};
  RE2 chat_loose{R"(^(\[Not Secure\] )?<([^\s<>]{1,16})> (.*)$)"};
  RE2 joined{
      R"(^([^\s<>\[\]]{1,16})(?: \(formerly known as [^\s<>\[\]]{1,16}\))? joined the game$)"};
  RE2 left{R"(^([^\s<>\[\]]{1,16}) left the game$)"};
  RE2 logged_in{R"(^([^\s<>\[\]]{1,16})\[[^\]]*\] logged in with entity id \d+ at \(.*\)$)"};
  RE2 lost_connection{R"(^([^\s<>\[\]]{1,16}) lost connection: .*$)"};
  RE2 async_chat_thread{R"(^Async Chat Thread - #\d+$)"};
  RE2 escape{R"(\x1b\[[0-?]*[ -/]*[@-~]|\x1b[@-Z\\-_])"};
  RE2 colour{R"(§.?)"};
};

const Patterns& P() {
  static const Patterns* patterns = new Patterns();
  return *patterns;
}

// A group that did not take part in the match (the optional "[Not Secure] ") stays null.
bool Took(const re2::StringPiece& group) { return group.data() != nullptr; }

// The pre-checks below are necessary conditions of the patterns, made of their fixed
// texts: a line that fails one cannot match that pattern, so RE2 is asked only about lines
// that may match. With `checks` off every pattern is tried (the differential test
// compares both ways).

// Where the thread of a "[hh:mm:ss] [thread/LEVEL]" head ends: the first "]" after the
// opening "[" of the thread, which neither the thread nor the level may hold.
size_t ThreadHeadEnd(std::string_view raw) {
  if (raw.size() < 13 || raw[0] != '[' || raw.compare(9, 3, "] [") != 0) return npos;
  return raw.find(']', 12);
}

bool MayBeForgeHead(std::string_view raw) {
  size_t end = ThreadHeadEnd(raw);
  return end != npos && raw.compare(end, 3, "] [") == 0 && raw.find("]: ", end + 3) != npos;
}

bool MayBeVanillaHead(std::string_view raw) {
  size_t end = ThreadHeadEnd(raw);
  return end != npos && raw.compare(end, 3, "]: ") == 0;
}

bool MayBePaperHead(std::string_view raw) {
  return raw.size() >= 14 && raw[0] == '[' && raw[9] == ' ' && raw.find("]: ", 10) != npos;
}

bool MayBeChat(std::string_view msg) {
  return msg.starts_with('<') || msg.starts_with("[Not Secure] <");
}

bool ChatSource(const Line& l, bool any_thread, bool checks) {
  if (l.Format == "paper") return true;
  if (!any_thread && l.Thread != "Server thread" &&
      !((!checks || l.Thread.starts_with("Async Chat Thread - #")) &&
        RE2::PartialMatch(l.Thread, P().async_chat_thread))) {
    return false;
  }
  if (l.Format == "vanilla") return true;
  return l.Logger == "minecraft/MinecraftServer" || l.Logger == "minecraft/DedicatedServer";
}

// Fills the head fields from the first layout that matches; false when none does.
bool MatchHead(Line& l, bool checks) {
  const Patterns& p = P();
  if ((!checks || MayBeForgeHead(l.Raw)) &&
      RE2::PartialMatch(l.Raw, p.forge_head, &l.Time, &l.Thread, &l.Level, &l.Logger, &l.Msg)) {
    l.Format = "forge";
    return true;
  }
  if ((!checks || MayBeVanillaHead(l.Raw)) &&
      RE2::PartialMatch(l.Raw, p.vanilla_head, &l.Time, &l.Thread, &l.Level, &l.Msg)) {
    l.Format = "vanilla";
    return true;
  }
  if ((!checks || MayBePaperHead(l.Raw)) &&
      RE2::PartialMatch(l.Raw, p.paper_head, &l.Time, &l.Level, &l.Msg)) {
    l.Format = "paper";
    return true;
  }
  return false;  // RE2 fills the groups only on a match
}

// The join and leave patterns in their order; the first that matches decides.
int MatchJoinOrLeave(Line& l, bool checks) {
  const Patterns& p = P();
  const std::string_view msg = l.Msg;
  if ((!checks || msg.ends_with(" joined the game")) &&
      RE2::PartialMatch(msg, p.joined, &l.Player)) {
    return kKindJoin;
  }
  if ((!checks || (msg.ends_with(')') && LoggedInText().In(msg))) &&
      RE2::PartialMatch(msg, p.logged_in, &l.Player)) {
    return kKindJoin;
  }
  if ((!checks || msg.ends_with(" left the game")) && RE2::PartialMatch(msg, p.left, &l.Player)) {
    return kKindLeave;
  }
  if ((!checks || LostConnectionText().In(msg)) &&
      RE2::PartialMatch(msg, p.lost_connection, &l.Player)) {
    return kKindLeave;
  }
  return kKindNone;
}

// Whether `name` may be a player name of 1 to 16 characters as the patterns count them:
// a character takes up to 4 bytes, and every byte that does not continue a character
// (ASCII, a lead byte, or a byte that is no UTF-8 at all) starts one of its own.
bool MayBeName(std::string_view name) {
  if (name.empty() || name.size() > 16 * 4) return false;
  size_t starts = 0;
  for (char c : name) starts += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return starts <= 16;
}

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  return line;
}

Line ParseLine(std::string_view line, bool loose_names, bool any_thread, bool checks) {
  Line l;
  l.Raw = Clean(TrimLineEnd(line));
  if (l.Raw.starts_with("> ") || l.Raw.starts_with("[Tarnhold]")) {
    l.Kind = kKindEcho;
    return l;
  }
  if (!MatchHead(l, checks) || l.Level != "INFO") return l;

  const Patterns& p = P();
  if (ChatSource(l, any_thread, checks) && (!checks || MayBeChat(l.Msg))) {
    re2::StringPiece mark;
    if (RE2::PartialMatch(l.Msg, loose_names ? p.chat_loose : p.chat_strict, &mark, &l.Player,
                          &l.Text)) {
      l.Kind = kKindChat;
      l.NotSecure = Took(mark);
      return l;
    }
  }
  // Join and leave messages that mods print are not trusted.
  if (l.Format == "forge" && !l.Logger.starts_with("minecraft/")) return l;
  l.Kind = MatchJoinOrLeave(l, checks);
  return l;
}

}  // namespace

std::string Clean(std::string_view text) {
  std::string out(text);
  const Patterns& p = P();
  if (out.find('\x1b') != std::string::npos) RE2::GlobalReplace(&out, p.escape, "");
  if (out.find("§") != std::string::npos) RE2::GlobalReplace(&out, p.colour, "");
  return out;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 16) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Line ParseWith(std::string_view line, bool loose_names, bool any_thread) {
  return ParseLine(line, loose_names, any_thread, true);
}

Line Parse(std::string_view line) { return ParseWith(line, false, false); }

bool MayBePlayerEvent(std::string_view line) {
  // Cleaning may join the pieces of a fixed text, so such lines always go to the parser.
  if (line.find('\x1b') != npos || line.find("§") != npos) return true;
  return MayBePlayerEventPlain(line);
}

bool MayBePlayerEventPlain(std::string_view line) {
  line = TrimLineEnd(line);
  // Every head begins with "[hh:mm:ss" and ends at the line's first "]: "; in most of
  // them "] [" follows the time, and the search for the end starts after it.
  if (line.size() < 12 || line[0] != '[') return false;  // no head: no event of any kind
  auto at = [&](size_t i, char c) { return i < line.size() && line[i] == c; };
  size_t head_end = line.find(']', at(9, ']') && at(10, ' ') && at(11, '[') ? 12 : 9);
  while (head_end != npos && !(at(head_end + 1, ':') && at(head_end + 2, ' '))) {
    head_end = line.find(']', head_end + 1);
  }
  if (head_end == npos) return false;
  // A lost connection's message is a name without white space and then the fixed text,
  // which so begins at the message's first space.
  const std::string_view msg = line.substr(head_end + 3);
  const size_t name_end = msg.find(' ');
  if (name_end != npos && MayBeName(msg.substr(0, name_end)) &&
      msg.size() - name_end >= kLostConnection.size() &&
      msg[name_end + 1] == kLostConnection[1] &&
      msg.substr(name_end, kLostConnection.size()) == kLostConnection) {
    return true;
  }
  // The last byte rules out most suffixes before any of them is compared.
  const char last = line.back();
  if (last == 'e' && (line.ends_with(" joined the game") || line.ends_with(" left the game"))) {
    return true;
  }
  return last == ')' && LoggedInText().In(line);
}

namespace detail {
Line ParseEveryRule(std::string_view line, bool loose_names, bool any_thread) {
  return ParseLine(line, loose_names, any_thread, false);
}
}  // namespace detail

}  // namespace th::mclog
