// The server log-line parser.
//
// Invariants: the head fields put back together give the cleaned line; a chat line's
// parts give its message; a join, leave or chat line names a player within the name
// rule in force; a line without a head is nothing but an echo or plain text; the
// relaxed rules only ever find more, never something else.
#include "mclog/mclog.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include "fuzz_check.h"
#include "util/text.h"

namespace {

using th::mclog::Line;

bool IsTime(const std::string& t) {
  if (t.size() != 8 || t[2] != ':' || t[5] != ':') return false;
  for (size_t i : {0, 1, 3, 4, 6, 7}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return true;
}

std::string Head(const Line& l) {
  if (l.Format == "forge") {
    return "[" + l.Time + "] [" + l.Thread + "/" + l.Level + "] [" + l.Logger + "]: ";
  }
  if (l.Format == "vanilla") return "[" + l.Time + "] [" + l.Thread + "/" + l.Level + "]: ";
  return "[" + l.Time + " " + l.Level + "]: ";
}

void CheckLine(const Line& l, bool loose) {
  using namespace th::mclog;
  FUZZ_CHECK(l.Kind >= kKindNone && l.Kind <= kKindEcho, "a known kind");
  if (l.Kind == kKindEcho) {
    FUZZ_CHECK(l.Raw.starts_with("> ") || l.Raw.starts_with("[Tarnhold]"), "an echo is ours");
    return;
  }
  if (l.Format.empty()) {
    FUZZ_CHECK(l.Kind == kKindNone, "no head, no meaning");
    FUZZ_CHECK(l.Time.empty() && l.Level.empty() && l.Msg.empty(), "no head, no fields");
    return;
  }
  FUZZ_CHECK(l.Format == "forge" || l.Format == "vanilla" || l.Format == "paper", "a layout");
  FUZZ_CHECK(IsTime(l.Time), "the time as hh:mm:ss");
  FUZZ_CHECK(!l.Level.empty(), "a level");
  FUZZ_CHECK(l.Raw == Head(l) + l.Msg, "head and message give the line");
  if (l.Kind == kKindNone) return;
  FUZZ_CHECK(l.Level == "INFO", "only INFO lines mean something");
  FUZZ_CHECK(!l.Player.empty(), "a player name");
  // Bytes that are not UTF-8 reach the parser as they are (a console set to "utf-8"), and
  // the pattern engine reads some of them (encoded surrogates) as one character where
  // RuneCount sees three: such a name is bounded by 16 characters of at most 4 bytes.
  if (th::util::ValidUTF8(l.Player)) {
    FUZZ_CHECK(th::util::RuneCount(l.Player) <= 16, "a player name of at most 16 characters");
  } else {
    FUZZ_CHECK(l.Player.size() <= 16 * 4, "a player name of at most 16 characters");
  }
  FUZZ_CHECK(l.Player.find_first_of(" <>") == std::string::npos, "no blank or bracket in it");
  if (l.Kind == kKindChat) {
    if (!loose) FUZZ_CHECK(ValidName(l.Player), "a strict chat name");
    std::string msg = (l.NotSecure ? "[Not Secure] <" : "<") + l.Player + "> " + l.Text;
    FUZZ_CHECK(l.Msg == msg, "the chat parts give the message");
  } else {
    FUZZ_CHECK(l.Text.empty() && !l.NotSecure, "no chat fields outside chat");
    FUZZ_CHECK(l.Msg.starts_with(l.Player), "the message starts with the player");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  FuzzedDataProvider in(data, size);
  const bool loose = in.ConsumeBool();
  const bool any_thread = in.ConsumeBool();
  const std::string text = in.ConsumeRemainingBytesAsString();

  Line strict = mclog::Parse(text);
  CheckLine(strict, false);
  Line relaxed = mclog::ParseWith(text, loose, any_thread);
  CheckLine(relaxed, loose);

  std::string_view body = text;
  while (!body.empty() && (body.back() == '\r' || body.back() == '\n')) body.remove_suffix(1);
  FUZZ_CHECK(strict.Raw == mclog::Clean(body), "the raw line is the cleaned input");
  FUZZ_CHECK(
      relaxed.Raw == strict.Raw && relaxed.Format == strict.Format && relaxed.Msg == strict.Msg,
      "the rules change only the meaning");
  if (strict.Kind != mclog::kKindNone) {
    FUZZ_CHECK(relaxed.Kind == strict.Kind && relaxed.Player == strict.Player,
               "relaxed rules keep what strict ones found");
  }
  FUZZ_CHECK(mclog::Clean(text).size() <= text.size(), "cleaning only removes");

  // The pre-checks that spare RE2 never change a result.
  Line full = mclog::detail::ParseEveryRule(text, loose, any_thread);
  FUZZ_CHECK(full.Raw == relaxed.Raw && full.Format == relaxed.Format &&
                 full.Time == relaxed.Time && full.Thread == relaxed.Thread &&
                 full.Level == relaxed.Level && full.Logger == relaxed.Logger &&
                 full.Msg == relaxed.Msg && full.Kind == relaxed.Kind &&
                 full.Player == relaxed.Player && full.Text == relaxed.Text &&
                 full.NotSecure == relaxed.NotSecure,
             "the pre-checked parse equals the parse by every rule");
  if (strict.Kind == mclog::kKindJoin || strict.Kind == mclog::kKindLeave) {
    FUZZ_CHECK(mclog::MayBePlayerEvent(text), "a join or leave passes the player pre-check");
  }
  return 0;
}
