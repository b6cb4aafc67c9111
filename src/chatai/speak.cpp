// What a room says in the game, the privacy notice, and the room's history and state file.
#include "ai/service.h"
#include "chatai/gametext.h"
#include "chatai/room.h"
#include "chatai/runes.h"
#include "chatai/texts.h"
#include "util/text.h"

namespace th::chatai {
namespace {

constexpr size_t kMaxSpeaker = 16;
constexpr size_t kAnswerWidth = 180;
constexpr size_t kAnswerLines = 3;
constexpr std::string_view kBroadcastHead = "[AI] ";
constexpr std::string_view kBroadcastLog = "[Tarnhold] 游戏内 AI 提示（全服可见）：";

}  // namespace

std::pair<std::string, bool> Service::room::sayAs(const std::string& speaker,
                                                  const std::string& player, bool isPrivate,
                                                  const std::string& text,
                                                  const std::string& colour) {
  const std::string who = CutRunes(cleanText(speaker), kMaxSpeaker);
  const std::string target = isPrivate ? player : "@a";
  const std::string head =
      isPrivate ? "[" + who + "] " : "[" + who + "→" + cleanText(player) + "] ";
  const std::string scope = isPrivate ? "只发给 " + cleanText(player) : "全服可见";
  std::vector<std::string> lines;
  std::string shown;
  bool cut = false;
  if (colour == "gray") {
    lines = Fit(text, head);
    shown = flat(text);
  } else {
    Packed p = Pack(text, kAnswerWidth, kAnswerLines);
    lines = std::move(p.lines);
    cut = p.cut;
    shown = util::Join(lines, " ");
  }
  // A name goes into the command as it is: only a name that cannot change the command.
  if (isPrivate && !validSender(player, true).empty()) return {shown, cut};
  for (const std::string& line : lines) {
    const std::string log = cleanText("[Tarnhold] 游戏内 AI 回复（" + scope + "）：" + head + line);
    (void)s->b_->Send(name, Tellraw(target, head, line, colour), log);
  }
  return {shown, cut};
}

void Service::room::broadcast(const std::string& text) {
  for (const std::string& line : Fit(text, kBroadcastHead)) {
    const std::string log = cleanText(fmt::format("{}{}{}", kBroadcastLog, kBroadcastHead, line));
    (void)s->b_->Send(name, Tellraw("@a", kBroadcastHead, line, "gray"), log);
  }
}

void Service::room::notifyPrivacy() {
  auto info = s->b_->Info(name);
  if (!info) return;
  {
    std::lock_guard lock(mu);
    if (noticed && notice == info->Started) return;
    noticed = true;
    notice = info->Started;
  }
  broadcast("提示：向 AI 提的问题会发给" + providerName(*s->ai_) +
            "处理。\n只想自己看到回答，在问题前加 /私。");
}

void Service::room::record(Record r) {
  bound(r);
  {
    std::lock_guard lock(mu);
    st.history.push_back(std::move(r));
    if (st.history.size() > kMaxHistory) {
      st.history.erase(st.history.begin(),
                       st.history.end() - static_cast<std::ptrdiff_t>(kMaxHistory));
    }
    dirty = true;
  }
  persist();
}

void Service::room::persist() {
  std::lock_guard files(fileMu);
  std::filesystem::path path;
  std::string bytes;
  {
    std::lock_guard lock(mu);
    // A room that is switched off writes only what changed since, so that the file is
    // left as it was when nothing happened, and late counts still reach the disk.
    if (dir.empty() || (!snap->set.Enabled && !dirty)) return;
    for (const auto& [player, t] : seen) see(st.seen, player, t);
    bytes = encodeState(st);
    path = std::filesystem::path(dir) / kStateFile;
    dirty = false;
  }
  if (!writeFile(path, bytes)) {
    std::lock_guard lock(mu);
    dirty = true;
  }
}

}  // namespace th::chatai
