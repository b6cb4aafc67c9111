// The diagnostic context pack: one text about a server, built from read operations run
// as the session's assistant caller, masked before anybody sees it and kept on the
// session for 30 minutes.

#include <fmt/format.h>

#include <set>

#include "assistant/service.h"
#include "diag/diag.h"
#include "ops/error.h"
#include "ops/registry.h"
#include "platform/words.h"
#include "util/text.h"

namespace th::assistant {

namespace {

// kMore is appended only by limited, after a cut. The byte caps apply to the console section, a
// JVM crash summary, other crash summaries, the mod lines and the whole pack. kModLines is checked
// before each new mod is looked up.
constexpr std::string_view kMore = "\n……（后面太长，没有给出）";
constexpr size_t kConsoleBytes = 30000, kJVMBytes = 4000, kCrashBytes = 12000, kModBytes = 6000,
                 kPackBytes = 60000;
constexpr int kModLines = 8;

// An object without the key, or with a non-string value, gives empty text. A missing field
// therefore formats as nothing instead of throwing.
std::string str(const OrderedJson& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
int64_t num(const OrderedJson& j, const char* key) {
  if (!j.is_object()) return 0;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return 0;
  // A floating value is truncated toward zero, so 1.9 becomes 1. A missing or non-number value
  // gives 0.
  return it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
}
bool flag(const OrderedJson& j, const char* key) {
  if (!j.is_object()) return false;
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
const OrderedJson& list(const OrderedJson& j, const char* key) {
  // A missing list comes back as a reference to this static empty array, so callers can iterate
  // without checks and the reference stays valid.
  static const OrderedJson empty = OrderedJson::array();
  if (!j.is_object()) return empty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : empty;
}

// The cut form: at most `limit` bytes, then the "more" line when anything was cut.
std::string limited(std::string_view s, size_t limit) {
  // The result can exceed `limit` by the length of kMore.
  if (s.size() <= limit) return std::string(s);
  return std::string(cutBytes(s, limit)) + std::string(kMore);
}

void heading(std::string* out, std::string_view title) { *out += fmt::format("\n## {}\n", title); }

}  // namespace

// Walks from the newest line backwards and counts each line plus one newline against the budget.
// It stops at the first line that does not fit, so an older, shorter line is not kept either.
// Example: three 10-byte lines with budget 25 sum to 11, 22, then 33, so two are kept and a notice
// reports one dropped line. The notice itself is not counted.
std::string fit(const std::vector<std::string>& lines, size_t budget) {
  size_t sum = 0, keep = 0;
  for (size_t i = lines.size(); i > 0; --i) {
    sum += lines[i - 1].size() + 1;
    if (sum > budget) break;
    ++keep;
  }
  size_t dropped = lines.size() - keep;
  std::string out;
  if (dropped > 0) out = fmt::format("……（前面还有 {} 行，太长没有给出）\n", dropped);
  for (size_t i = dropped; i < lines.size(); ++i) {
    if (i > dropped) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string modLine(const OrderedJson& m) {
  std::string line = fmt::format("{} {}（{}）", str(m, "id"), str(m, "version"), str(m, "file"));
  if (flag(m, "disabled")) line += "，已禁用";
  std::vector<std::string> deps;
  // Incompatible dependencies are listed whether or not they are required; other dependencies only
  // when required. Optional ones are left out.
  for (const OrderedJson& d : list(m, "deps")) {
    if (str(d, "kind") == "incompatible") {
      deps.push_back(str(d, "id") + " 不兼容");
    } else if (flag(d, "required")) {
      deps.push_back(str(d, "id") + " " + std::string(util::TrimSpace(str(d, "range"))) + "（必需）");
    }
  }
  if (!deps.empty()) line += "：依赖 " + util::Join(deps, "、");
  return line;
}

// Each code point above U+2E80 counts as one token and every four others as one, using integer
// division. "ab中" gives 1 + 2/4 = 1.
int64_t tokenEstimate(std::string_view text) {
  int64_t wide = 0, other = 0;
  for (size_t i = 0; i < text.size();) {
    char32_t r = 0;
    size_t n = 1;
    util::DecodeRune(text, i, &r, &n);
    if (r > 0x2E80) {
      ++wide;
    } else {
      ++other;
    }
    i += n;
  }
  return wide + other / 4;
}

Result<OrderedJson> Service::Context(std::stop_token stop, const ops::Caller& caller, std::string_view id) {
  if (th::Status st = access(caller); !st) return st.error();
  if (!ai_->Enabled()) return ops::Wrap(400, ai::ErrDisabled);
  auto found = visible(caller, id);
  if (!found) return found.error();
  SessionPtr s = *found;
  std::string name;
  ops::Caller as;
  {
    // The name and the tool caller are copied under the session lock, and the lock is released
    // before the slow operations run. Every operation below runs as this tool caller, not as the
    // request's caller.
    std::lock_guard lock(s->mu);
    name = s->Inst;
    as = toolCaller(*s);
  }
  if (name.empty()) return ops::Errorf(400, "这个会话没有关联服务器");
  const ops::Context ctx{stop, nullptr};
  auto run = [&](std::string_view op, const OrderedJson& args) { return reg_.Do(ctx, op, util::Dump(args), as); };
  const OrderedJson inst = {{"inst", name}};

  // 1-4. The instance, the machine, the properties, the mod count.
  ops::DoResult listed = run("instance.list", OrderedJson::object());
  // Only a failed instance list aborts the pack. Failures of the later operations degrade instead:
  // app info becomes an empty object, a missing online-mode shows as not set, and the mod sections
  // are skipped.
  if (!listed.ok()) return *listed.err;
  const OrderedJson* entry = nullptr;
  // The list result is accepted either as a bare array or as an object holding "instances".
  const OrderedJson& all = listed.value.is_array() ? listed.value : list(listed.value, "instances");
  for (const OrderedJson& e : all) {
    if (str(e, "name") == name) {
      entry = &e;
      break;
    }
  }
  if (!entry) return ops::Errorf(404, "服务器「{}」不存在", name);
  const OrderedJson& e = *entry;
  ops::DoResult info = run("app.info", OrderedJson::object());
  const OrderedJson appInfo = info.ok() ? info.value : OrderedJson::object();
  ops::DoResult props = run("instance.props.get", inst);
  ops::DoResult mods = run("instance.mods.list", inst);

  std::string pack;
  heading(&pack, "实例信息");
  std::string build = str(e, "build");
  pack += fmt::format("名称：{}；核心：{}{}（Minecraft {}）；状态：{}\n", str(e, "name"), str(e, "core"),
                      build.empty() ? "" : " " + build, str(e, "mc"), str(e, "status"));
  std::string source = str(e, "javaSource");
  // Only "portable" and "local" get a label; any other source prints as empty.
  source = source == "portable" ? "Tarnhold 便携版" : source == "local" ? "本机安装的" : "";
  pack += fmt::format("Java：{}（{}）；内存：最大 {} MB、最小 {} MB；本机内存 {} MB，可用 {} MB\n",
                      num(e, "javaMajor"), source, num(e, "xmxMb"), num(e, "xmsMb"), num(appInfo, "ramMb"),
                      num(appInfo, "availRamMb"));
  std::vector<std::string> jvm;
  for (const OrderedJson& a : list(e, "extraJvm")) {
    if (a.is_string()) jvm.push_back(a.get<std::string>());
  }
  if (!jvm.empty()) pack += "JVM 参数：" + util::Join(jvm, " ") + "\n";
  std::string online = "（未设置）";
  if (props.ok()) {
    for (const OrderedJson& p : list(props.value, "pairs")) {
      if (str(p, "key") == "online-mode") {
        online = str(p, "value");
        break;
      }
    }
  }
  pack += fmt::format("端口：{}；online-mode：{}", num(e, "port"), online);
  if (mods.ok()) pack += fmt::format("；模组 {} 个（禁用 {} 个）", num(mods.value, "count"), num(mods.value, "disabled"));
  std::string os = str(appInfo, "os");
  pack += fmt::format("\n系统：{}；Tarnhold {}\n",
                      os.empty() ? std::string(platform::SystemWords().os) : os,
                      str(appInfo, "version"));

  // 6. The local rules.
  ops::DoResult report = run("instance.diag", inst);
  heading(&pack, "Tarnhold 本地规则的结论");
  std::vector<std::string> named;
  // A null json is not an object, so list returns its static empty array. The reference therefore
  // never points into the temporary argument.
  const OrderedJson& findings = report.ok() ? list(report.value, "findings") : list(OrderedJson(), "");
  if (findings.empty()) {
    pack += "没有认出已知的问题。\n";
  }
  int n = 0;
  for (const OrderedJson& f : findings) {
    pack += fmt::format("{}. {}：{}\n", ++n, str(f, "title"), str(f, "summary"));
    for (const OrderedJson& d : list(f, "details")) {
      if (d.is_string()) pack += "   - " + d.get<std::string>() + "\n";
    }
    for (const OrderedJson& m : list(f, "mods")) {
      // Mod ids are gathered in finding order, repeats included; the mod section removes the
      // repeats.
      if (m.is_string()) named.push_back(m.get<std::string>());
    }
  }

  // 7. The console since the last start, condensed.
  ops::DoResult tail = run("instance.console.tail", {{"inst", name}, {"since", "start"}, {"lines", 3000}});
  if (tail.ok()) {
    std::vector<std::string> lines;
    for (const OrderedJson& l : list(tail.value, "lines")) {
      if (l.is_string()) lines.push_back(l.get<std::string>());
    }
    if (!lines.empty()) {
      heading(&pack, "控制台（最近一次启动以来，只留 WARN / ERROR、异常和最后几行）");
      // The newest condensed lines that fit in kConsoleBytes are kept; older ones are replaced by
      // a count.
      pack += fit(diag::Condense(lines, 120), kConsoleBytes) + "\n";
    }
  }

  // 8. One crash report of this start per kind.
  ops::DoResult crashes = run("instance.crashes", inst);
  if (crashes.ok()) {
    std::set<std::string> kinds;
    for (const OrderedJson& r : list(crashes.value, "reports")) {
      std::string kind = str(r, "kind");
      // Only reports from this start are used, and only the first of each kind in list order. The
      // kind is recorded before its summary is fetched, so if that first report has an empty
      // summary, a later report of the same kind is not tried.
      if (!flag(r, "thisStart") || kinds.count(kind)) continue;
      kinds.insert(kind);
      std::string file = str(r, "name");
      ops::DoResult one = run("instance.crashes", {{"inst", name}, {"file", file}});
      std::string summary = one.ok() ? str(one.value, "summary") : "";
      if (summary.empty()) continue;
      bool jvmKind = kind == "jvm";
      heading(&pack, jvmKind ? "Java 虚拟机崩溃日志 " + file + "（开头的摘要）" : "崩溃报告 " + file + "（节选）");
      // JVM crash logs are cut at 4000 bytes and other crash reports at 12000.
      pack += limited(summary, jvmKind ? kJVMBytes : kCrashBytes) + "\n";
    }
  }

  // 9. The mods the findings name.
  if (mods.ok()) {
    std::vector<std::string> lines;
    std::set<std::string> done;
    for (const std::string& mod : named) {
      // Empty and repeated names are skipped before the cap is checked. The cap is checked before
      // a lookup, and one lookup can add several lines with the same id, so the list can exceed
      // eight lines.
      if (mod.empty() || !done.insert(mod).second) continue;
      if (lines.size() >= kModLines) break;
      ops::DoResult one = run("instance.mods.list", {{"inst", name}, {"q", mod}, {"detail", true}});
      if (!one.ok()) continue;
      bool any = false;
      for (const OrderedJson& m : list(one.value, "mods")) {
        // Only exact id matches are kept, because the query can return other mods as well. A name
        // with no exact match gets the "not in the mods folder" line.
        if (str(m, "id") == mod) {
          lines.push_back(modLine(m));
          any = true;
        }
      }
      if (!any) lines.push_back(mod + "：mods 目录里没有");
    }
    if (!lines.empty()) {
      heading(&pack, "相关模组");
      pack += limited(util::Join(lines, "\n"), kModBytes) + "\n";
    }
  }

  // 10. The whole pack.
  std::string whole(util::TrimSpace(pack));
  // The cut happens before masking, and masking can change the length again afterward. The raw
  // pack is not returned or stored; only the masked text is.
  whole = limited(whole, kPackBytes);
  std::string masked = redact_->Text(whole);

  OrderedJson state;
  {
    std::lock_guard lock(s->mu);
    // The attachment and the state snapshot are taken under the session lock, and the snapshot is
    // published after the lock is released.
    s->attach = Attachment{masked, clock_.Now()};
    state = stateLocked(*s);
  }
  s->hub.Publish(state);
  // The character count is in code points, not bytes, and is taken over the lead plus the masked
  // pack.
  std::string text = std::string(kLead) + "\n\n" + masked;
  return OrderedJson{{"lead", kLead},
                     {"text", text},
                     {"chars", static_cast<int64_t>(util::RuneCount(text))},
                     {"tokens", tokenEstimate(text)}};
}

}  // namespace th::assistant
