/*
 * Turns facts gathered elsewhere into the chat texts a player reads: wait times, help, quota,
 * syntax hints and the provider name. The quota helpers compute in 128-bit integers, so counts
 * read from a damaged file can neither overflow nor go negative in a message. hostOf parses URLs
 * through the platform's libcurl wrapper, and localHost then decides whether that host may be
 * shown. Besides their arguments, the functions read only the Templates() table and the curl
 * handle.
 */
#include "chatai/texts.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <memory>

#include "ai/presets.h"
#include "ai/service.h"
#include "platform/curl_lib.h"
#include "util/text.h"

namespace th::chatai {
namespace {

// The default example question; hintText also uses it for an empty option name, whatever example
// the ask carries.
constexpr char kExample[] = "今晚怎么打末影龙";

// Whole percent of used/limit, rounded down; limit > 0.
int64_t percent(int64_t used, int64_t limit) {
  // The 128-bit product cannot overflow, and the division rounds down: 4321 of 5000 gives 86.
  return static_cast<int64_t>(static_cast<__int128>(used) * 100 / limit);
}
// a - b, not below 0 and without overflow (counts may come from a damaged file).
int64_t leftOf(int64_t a, int64_t b) {
  // Clamps into [0, INT64_MAX]: leftOf(10, 12) is 0, and leftOf(INT64_MAX, -5) stays INT64_MAX.
  const __int128 d = static_cast<__int128>(a) - b;
  return d < 0 ? 0 : d > INT64_MAX ? INT64_MAX : static_cast<int64_t>(d);
}
// Whether 5 * a >= 4 * b without overflow.
bool atLeastFourFifths(int64_t a, int64_t b) {
  // Used for the 80% warnings: 80 of 100 gives 400 >= 400, true, while 79 gives false.
  return static_cast<__int128>(a) * 5 >= static_cast<__int128>(b) * 4;
}

// The host of a URL without port and brackets; empty when it has none.
std::string hostOf(std::string_view url) {
  // Without libcurl the host is empty, which providerNameOf shows as the generic custom-service
  // name.
  const platform::CurlLib* curl = platform::CurlOrNull();
  if (curl == nullptr) return "";
  platform::CurlURL u(curl->url());
  // CURLU_NON_SUPPORT_SCHEME lets URLs with schemes libcurl does not support still parse.
  if (!u || curl->url_set(u.get(), CURLUPART_URL, std::string(url).c_str(),
                          CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return "";
  }
  char* host = nullptr;
  // libcurl allocates the host, so it is copied and then released through the same library.
  if (curl->url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr) return "";
  std::string out(host);
  curl->free(host);
  // "[::1]" becomes "::1", so inet_pton in localHost can parse it.
  if (out.size() >= 2 && out.front() == '[' && out.back() == ']')
    out = out.substr(1, out.size() - 2);
  // "fe80::1%eth0" becomes "fe80::1".
  if (size_t pct = out.find('%'); pct != std::string::npos) out.resize(pct);  // an IPv6 zone
  return out;
}

// Whether a host names this computer or the local network: a loopback, private,
// link-local or unspecified address, or a name without a dot. Such a host is not told to
// the players.
bool localHost(std::string_view host) {
  // A host without a dot counts as local, for example "localhost" or any IPv6 literal without
  // dots, such as "::1".
  if (host.find('.') == std::string_view::npos) return true;
  const std::string h(host);
  unsigned char b[16];
  // Covers 127/8, 10/8, 0/8, 172.16/12 (the mask keeps 16 to 31 in the second byte), 192.168/16
  // and 169.254/16; any other IPv4 address, or a dotted host name that is not an IP address, is
  // shown.
  if (inet_pton(AF_INET, h.c_str(), b) == 1) {
    return b[0] == 127 || b[0] == 10 || b[0] == 0 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
  }
  // An IPv6 literal with dots carries an IPv4 address ("::ffff:192.168.1.5").
  return inet_pton(AF_INET6, h.c_str(), b) == 1;
}

// Tests the first or last byte; an empty string gives false.
bool asciiAt(std::string_view s, bool front) {
  if (s.empty()) return false;
  return static_cast<unsigned char>(front ? s.front() : s.back()) < 0x80;
}

}  // namespace

// Adding one second minus a nanosecond before the truncating cast rounds up: 1.2 s gives 2,
// exactly 3 s gives 3, and 0 gives 0.
int64_t ceilSeconds(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  return duration_cast<seconds>(d + seconds(1) - nanoseconds(1)).count();
}

std::string waitText(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  // Exactly 60 s already reads as 1 minute; 61 s rounds up to 2 minutes.
  if (d < seconds(60)) return fmt::format("{} 秒", ceilSeconds(d));
  return fmt::format("{} 分钟", duration_cast<minutes>(d + minutes(1) - nanoseconds(1)).count());
}

// Companions without a name are skipped, and the first named one supplies the examples.
std::string companionHelp(std::string_view prefix, const std::vector<Companion>& live,
                          bool authorized) {
  std::vector<std::string> names;
  for (const Companion& c : live) {
    if (!c.Name.empty()) names.push_back(c.Name);
  }
  if (names.empty()) return "";
  std::string out = fmt::format("\n也可以直接叫伙伴的名字，比如 @{} 你好（现有：{}）。", names[0],
                                util::Join(names, "、"));
  if (authorized) {
    out += fmt::format(
        "\n你能让伙伴跟着你、采集、去某处、打怪、给你东西、停下、说话，比如 @{} 跟着我、{} "
        "让{}砍 10 个木头。活干完了会私下告诉你。",
        names[0], prefix, names[0]);
  } else {
    out += "\n只有服主授权的人能让伙伴干活。";
  }
  return out;
}

std::string helpText(const Settings& s, const HelpFacts& f) {
  // /问 is offered only to authorized players.
  std::vector<std::string> opts{"/私（只回你，但你的提问别人照样看得到）"};
  if (f.authorized) opts.emplace_back("/问（只回答、不执行命令）");
  opts.emplace_back("/额度（看今天还能问几次）");
  opts.emplace_back("/帮助");
  // {0} is the prefix, used in three places.
  std::string out = fmt::format(
      "用法：{0} 你的问题，比如 {0} 今晚怎么打末影龙。\n问题前可加：{1}。\n想问命令怎么用，可以说 "
      "{0} /tp 怎么用。",
      s.Prefix, util::Join(opts, "、"));
  if (f.authorized) {
    std::vector<std::string> does;
    // Lists the templates in Templates() order, taking only ids the settings set to true; an id
    // missing from the settings counts as off.
    for (const Template& t : Templates()) {
      auto it = s.Templates.find(t.ID);
      if (it != s.Templates.end() && it->second) does.push_back(t.Does);
    }
    if (!does.empty()) {
      out += "\n你能让 AI 帮你：" + util::Join(does, "、") + "。AI 执行的命令，效果大家都看得到。";
    }
  }
  if (f.linkLive) out += companionHelp(s.Prefix, f.live, f.authorized);
  // The companion's introduction goes in front of the whole help.
  if (!f.companion.empty()) out = "我是伙伴「" + f.companion + "」。" + out;
  if (!f.aiEnabled) {
    out += '\n';
    out += kNotConfigured;
  }
  return out;
}

std::string quotaText(const Settings& s, const QuotaFacts& f) {
  std::vector<std::string> sentences;
  // A PerPlayer below 1 means no per-player limit, so the player's own count is reported instead
  // of what is left.
  if (s.PerPlayer < 1) {
    sentences.push_back(fmt::format(fmt::runtime(f.companion ? "你今天叫了伙伴 {} 次，没有次数限制"
                                                             : "你今天问了 {} 次，没有次数限制"),
                                    f.mine));
  } else {
    const int64_t left = leftOf(s.PerPlayer, f.mine);
    sentences.push_back(
        fmt::format(fmt::runtime(f.companion ? "你今天还能叫伙伴 {} 次（每天 {} 次）"
                                             : "你今天还能问 {} 次（每天 {} 次）"),
                    left, s.PerPlayer));
  }
  // Rounded-up seconds, so a 0.3 s wait shows as 1.
  if (f.cooldownLeft > std::chrono::nanoseconds(0)) {
    sentences.push_back(fmt::format("还要等 {} 秒才能再问", ceilSeconds(f.cooldownLeft)));
  }
  std::string out = util::Join(sentences, "。") + "。";
  // The other feature's remaining count is shown only while the link is live and a per-player
  // limit exists.
  if (f.linkLive && s.PerPlayer > 0) {
    const int64_t left = leftOf(s.PerPlayer, f.other);
    out += fmt::format(fmt::runtime(f.companion ? "\n问 AI 另算，今天还能问 {} 次。"
                                                : "\n叫伙伴另算，今天还能叫 {} 次。"),
                       left);
  }
  if (s.PerServer > 0) {
    const int64_t remaining = leftOf(s.PerServer, f.total);
    if (remaining < 1) {
      out += "\n全服今天的次数已经用完了。";
    } else if (static_cast<__int128>(remaining) * 5 <= s.PerServer) {
      out += fmt::format("\n全服今天只剩 {} 次了。", remaining);
    }
  }
  if (s.Budget > 0) {
    // Spent tokens at or over the budget mean it is used up; from 80% on, the percentage is shown.
    if (f.tokens >= s.Budget) {
      out += "\n全服今天的 AI 额度已经用完了。";
    } else if (atLeastFourFifths(f.tokens, s.Budget)) {
      out += fmt::format("\n全服今天的 AI 额度已经用了 {}%。", percent(f.tokens, s.Budget));
    }
  }
  // A feature without a daily quota has nothing to report.
  if (f.featureQuota > 0) {
    const std::string name = f.companion ? "AI 伙伴" : "游戏内 AI";
    // Same thresholds as the token budget, applied to this feature's daily quota across all
    // servers.
    if (f.featureUsed >= f.featureQuota) {
      out += "\n" + name + "今天的总额度已经用完了。";
    } else if (atLeastFourFifths(f.featureUsed, f.featureQuota)) {
      out += fmt::format("\n{}今天的总额度已经用了 {}%。", name,
                         percent(f.featureUsed, f.featureQuota));
    }
  }
  return out;
}

std::string hintText(std::string_view prefix, const Ask& ask, bool authorized) {
  const std::string example = ask.Example.empty() ? kExample : ask.Example;
  // When the example itself starts with an option mark (an ASCII or full-width slash, or the
  // enumeration comma), the glue sits between two options, which changes the wording.
  if (ask.Action == "nospace") {
    const bool marked =
        example.starts_with("/") || example.starts_with("、") || example.starts_with("／");
    std::string_view option;
    // The first entry of kGluedOptions that starts Unknown wins; with no match the hint shows a
    // bare "/".
    for (std::string_view canon : kGluedOptions) {
      if (std::string_view(ask.Unknown).starts_with(canon)) {
        option = canon;
        break;
      }
    }
    return fmt::format("{}要空一格，比如 {} /{} {}", marked ? "选项之间" : "选项和问题之间", prefix,
                       option, example);
  }
  // The hint puts the private option in front of the example.
  if (ask.Action == "misplaced") {
    return fmt::format("选项要写在问题前面，比如 {} /私 {}", prefix, example);
  }
  std::string avail = "/私（只回你）、";
  if (authorized) avail += "/问（只回答、不执行命令）、";
  // An empty Unknown means nothing followed the slash.
  if (ask.Unknown.empty()) {
    return fmt::format("/ 后面要紧跟选项名，比如 {} /私 {}。\n可用：{}/额度、/帮助。", prefix,
                       kExample, avail);
  }
  // Suggests the unknown word as a command when commandWord accepts it, otherwise "tp".
  return fmt::format("不认识 /{}。可用：{}/额度、/帮助。\n想问命令怎么用，可以说 {} /{} 怎么用。",
                     ask.Unknown, avail, prefix, commandWord(ask.Unknown) ? ask.Unknown : "tp");
}

// A missing or unknown preset gets the generic name, and a local model is named together with its
// preset. For a custom preset, the URL's host is used unless it is empty or local, in which case
// the generic custom name stands.
std::string providerNameOf(std::string_view presetID, std::string_view baseURL,
                           std::string_view presetName, bool found, bool local) {
  if (presetID.empty() || !found) return "AI 服务商";
  if (local) return "开服那台电脑上的模型（" + std::string(presetName) + "，不会发到别处）";
  std::string name;
  if (presetID == ai::kCustomPreset) {
    name = hostOf(baseURL);
    if (name.empty() || localHost(name)) return "自定义的 AI 服务";
  } else {
    name = std::string(presetName);
  }
  // Pads ASCII edges with a space so a Latin name stands apart from the surrounding Chinese:
  // "Example" becomes " Example ".
  if (asciiAt(name, true)) name = " " + name;
  if (asciiAt(name, false)) name += " ";
  return name;
}

// A preset id missing from the table gives found false and so the generic name.
std::string providerName(ai::Service& svc) {
  const ai::Current cur = svc.Current();
  const ai::Preset* p = ai::findPreset(svc.presets(), cur.preset);
  return providerNameOf(cur.preset, cur.baseUrl, p ? p->Name : "", p != nullptr,
                        p != nullptr && p->Local);
}

}  // namespace th::chatai
