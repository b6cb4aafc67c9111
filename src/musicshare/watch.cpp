/*
 * Recognises Simple Voice Chat console lines with one shared set of RE2 patterns and folds them
 * into a watch's facts, voice set and refusal map, all under its mutex. replay finds the lines
 * after the newest start marker in a console backlog and feeds each to handle. follow then feeds
 * later lines from a queue on a thread of the watch's own, until end requests a stop, and calls
 * the cancel callback as that thread leaves. facts copies the facts under the lock, and players
 * reads the same guarded fields to split a list of online names.
 */
#include "musicshare/watch.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>

#include "util/text.h"
#include "util/thread_start.h"

namespace th::musicshare {
namespace {

// SVC's console lines, compiled once.
struct watchPatterns {
  // Only this pattern is anchored to the start of the line; the others may match anywhere, since
  // every use goes through PartialMatch.
  RE2 start{R"(^\[Tarnhold\] 启动:)"};
  RE2 plugins{R"(Loaded \d+ plugin\(s\))"};
  RE2 bridge{R"(Registering events for 'tarnhold_duravuravad')"};
  RE2 port{R"(Voice chat server started at (?:port )?(?:\S+:)?(\d+))"};
  // The id in brackets is 32 to 36 hex digits or dashes, so it matches with or without dashes;
  // only the name is captured.
  RE2 joined{R"(Player (\S+) \([0-9a-fA-F-]{32,36}\) successfully connected to voice chat)"};
  RE2 left{R"(Disconnecting client (\S+))"};
  // Captures come out as name, server, client, so handle reads b as the server and c as the
  // client.
  RE2 version{
      R"(Connected client (\S+) has incompatible voice chat version \(server=(-?\d+), client=(-?\d+)\))"};
};

const watchPatterns& patterns() {
  // A function-local static is built on its first call, and C++ makes that first build
  // thread-safe.
  static const watchPatterns p;
  return p;
}

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

// A number that does not fit an int counts as 0.
int toInt(std::string_view digits) {
  int v = 0;
  // from_chars leaves v untouched and sets an error on overflow, and the end check rejects
  // trailing text. So "42" gives 42, "-5" gives -5, and "99999999999" gives 0.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  return ec == std::errc() && end == digits.data() + digits.size() ? v : 0;
}

}  // namespace

OrderedJson ToJson(const IncompatView& v) {
  return OrderedJson{{"name", v.name}, {"client", v.client}, {"server", v.server}};
}

OrderedJson ToJson(const PlayersView& v) {
  OrderedJson incompatible = OrderedJson::array();
  for (const IncompatView& i : v.incompatible) incompatible.push_back(ToJson(i));
  return OrderedJson{{"known", v.known},
                     {"voice", v.voice},
                     {"excluded", v.excluded},
                     {"noVoice", v.noVoice},
                     {"incompatible", std::move(incompatible)}};
}

bool isStartMarker(std::string_view line) {
  return RE2::PartialMatch(piece(line), patterns().start);
}

voiceWatch::~voiceWatch() {
  // The stop request makes the thread's Pop and its loop return, so the join that follows does not
  // wait on the queue.
  end();
  if (thread_.joinable()) thread_.join();
}

void voiceWatch::handle(std::string_view line) {
  const watchPatterns& p = patterns();
  const re2::StringPiece text = piece(line);
  // One lock covers the whole line, so a reader never sees half of a line's effects.
  std::lock_guard lock(mu_);
  // Because of the else, a line matching both patterns sets only bridgeLoaded.
  if (RE2::PartialMatch(text, p.bridge)) {
    facts_.bridgeLoaded = true;
  } else if (RE2::PartialMatch(text, p.plugins)) {
    facts_.pluginsLoaded = true;
  }
  re2::StringPiece a, b, c;
  // The last announced port wins, and an unparsable one overwrites it with 0.
  if (RE2::PartialMatch(text, p.port, &a)) facts_.voicePort = toInt(a);
  if (RE2::PartialMatch(text, p.joined, &a)) {
    const std::string name(a);
    voice_.insert(name);
    // A successful connect clears an earlier version refusal of the same name.
    incompatible_.erase(name);
  }
  // A disconnect removes the name from voice only; any refusal entry for it stays.
  if (RE2::PartialMatch(text, p.left, &a)) voice_.erase(std::string(a));
  if (RE2::PartialMatch(text, p.version, &a, &b, &c)) {
    const std::string name(a);
    // A repeated refusal replaces the earlier entry with the newest versions.
    incompatible_[name] = IncompatView{.name = name, .client = toInt(c), .server = toInt(b)};
  }
}

void voiceWatch::replay(const procutil::Chunks& backlog) {
  std::vector<std::string> lines = procutil::Flatten(backlog);
  auto from = lines.begin();
  bool full = false;
  // Scanning from the newest line backwards: for lines [a, M, b, c] with M a marker, it.base()
  // points at b, so b and c are handled. With no marker, from stays at the first line and every
  // line is handled with full left false.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (isStartMarker(*it)) {
      from = it.base();  // the line after the newest marker
      full = true;
      break;
    }
  }
  for (auto it = from; it != lines.end(); ++it) handle(*it);
  // full is set only after every replayed line is applied, so a reader that sees it also sees
  // those lines.
  std::lock_guard lock(mu_);
  facts_.full = full;
}

Status voiceWatch::follow(std::shared_ptr<procutil::LineQueue> queue,
                          std::function<void()> cancel) {
  // The thread uses this; the destructor joins it, so the watch outlives the thread.
  Result<std::thread> t = util::StartThread([this, queue, cancel] {
    const std::stop_token stop = stop_.get_token();
    while (auto line = queue->Pop(stop)) {
      if (stop.stop_requested()) break;  // lines after the end belong to the next watch
      handle(*line);
    }
    // cancel runs after the last line is handled, whichever way the loop ended.
    if (cancel) cancel();
  });
  if (!t) {
    // Without a thread nobody else will call cancel, so it is called here and the subscription is
    // still released.
    if (cancel) cancel();
    return t.error();
  }
  thread_ = std::move(*t);
  return {};
}

WatchFacts voiceWatch::facts() const {
  std::lock_guard lock(mu_);
  return facts_;
}

PlayersView players(const voiceWatch* w, const std::vector<std::string>& online,
                    const std::vector<std::string>& exclude) {
  PlayersView v;
  // With no watch, every online name goes to noVoice, sorted, and known stays false.
  if (w == nullptr) {
    v.noVoice = online;
    std::sort(v.noVoice.begin(), v.noVoice.end());
    return v;
  }
  std::set<std::string> excluded;
  // Exclusions are lowercased once here; each online name is lowercased per check below.
  for (const std::string& name : exclude) excluded.insert(util::ToLowerUnicode(name));
  {
    std::lock_guard lock(w->mu_);
    v.known = w->facts_.full;
    for (const std::string& name : online) {
      // voice_ lookup is case-exact; only the exclusion test ignores case. For example, "Steve"
      // connected with "steve" excluded goes to excluded.
      if (w->voice_.contains(name)) {
        (excluded.contains(util::ToLowerUnicode(name)) ? v.excluded : v.voice).push_back(name);
      } else if (auto it = w->incompatible_.find(name); it != w->incompatible_.end()) {
        // incompatible and excluded keep the order of online; only voice and noVoice are sorted
        // below, after the lock is released.
        v.incompatible.push_back(it->second);
      } else {
        v.noVoice.push_back(name);
      }
    }
  }
  std::sort(v.voice.begin(), v.voice.end());
  std::sort(v.noVoice.begin(), v.noVoice.end());
  return v;
}

}  // namespace th::musicshare
