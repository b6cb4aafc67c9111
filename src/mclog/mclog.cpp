#include "mclog/mclog.h"

#include <re2/re2.h>

namespace th::mclog {
namespace {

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

bool ChatSource(const Line& l, bool any_thread) {
  if (l.Format == "paper") return true;
  if (!any_thread && l.Thread != "Server thread" &&
      !RE2::PartialMatch(l.Thread, P().async_chat_thread)) {
    return false;
  }
  if (l.Format == "vanilla") return true;
  return l.Logger == "minecraft/MinecraftServer" || l.Logger == "minecraft/DedicatedServer";
}

// Fills the head fields from the first layout that matches; false when none does.
bool MatchHead(Line& l) {
  const Patterns& p = P();
  if (RE2::PartialMatch(l.Raw, p.forge_head, &l.Time, &l.Thread, &l.Level, &l.Logger, &l.Msg)) {
    l.Format = "forge";
    return true;
  }
  if (RE2::PartialMatch(l.Raw, p.vanilla_head, &l.Time, &l.Thread, &l.Level, &l.Msg)) {
    l.Format = "vanilla";
    return true;
  }
  if (RE2::PartialMatch(l.Raw, p.paper_head, &l.Time, &l.Level, &l.Msg)) {
    l.Format = "paper";
    return true;
  }
  return false;  // RE2 fills the groups only on a match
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
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  Line l;
  l.Raw = Clean(line);
  if (l.Raw.starts_with("> ") || l.Raw.starts_with("[Tarnhold]")) {
    l.Kind = kKindEcho;
    return l;
  }
  if (!MatchHead(l) || l.Level != "INFO") return l;

  const Patterns& p = P();
  if (ChatSource(l, any_thread)) {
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

  if (RE2::PartialMatch(l.Msg, p.joined, &l.Player) ||
      RE2::PartialMatch(l.Msg, p.logged_in, &l.Player)) {
    l.Kind = kKindJoin;
  } else if (RE2::PartialMatch(l.Msg, p.left, &l.Player) ||
             RE2::PartialMatch(l.Msg, p.lost_connection, &l.Player)) {
    l.Kind = kKindLeave;
  }
  return l;
}

Line Parse(std::string_view line) { return ParseWith(line, false, false); }

}  // namespace th::mclog
