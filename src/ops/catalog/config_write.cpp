/*
 * Runs one configuration write in two passes over the same plan. Arguments are bound into
 * cfgWriteArgs, and planCfgWrite turns them into a cfgPlan: it reads the file, notes its format,
 * decodes the text, fills the new text by mode through PlanMode, refuses redactor placeholders and
 * encodes the result. Preview turns a plan into a summary, a hash of the old text and a line diff,
 * and writes nothing. Run builds the plan again while holding the file's lock, then RunWrite backs
 * up the old bytes and deletes or atomically rewrites the file; an undo also drops the backup it
 * used.
 */
#include "ops/catalog/config_write.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "inst/instance.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/catalog/config_backup.h"
#include "ops/catalog/config_paths.h"
#include "ops/catalog/config_text.h"
#include "ops/catalog/schemas.h"
#include "ops/linediff.h"
#include "util/crypto.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/text.h"

namespace th::ops::catalog {

namespace {

namespace fs = std::filesystem;

// One find/replace pair; ApplyEdits requires `find` to occur exactly once in the text as it stands
// when this edit is reached.
struct cfgEdit {
  std::string find;
  std::string replace;
};
void FromArgs(ops::ArgReader& in, cfgEdit* out) {
  in.Get("find", &out->find).Get("replace", &out->replace);
}

struct cfgWriteArgs {
  std::string inst;
  std::string path;
  std::string mode;
  std::vector<cfgEdit> edits;
  std::optional<std::string> content;  // absent and empty are told apart
};
void FromArgs(ops::ArgReader& in, cfgWriteArgs* out) {
  in.Get("inst", &out->inst)
      .Get("path", &out->path)
      .Get("mode", &out->mode)
      .Get("edits", &out->edits)
      .Get("content", &out->content);
}

// One configuration write, made afresh by the preview and by the run.
struct cfgPlan {
  std::shared_ptr<inst::Instance> in;
  std::string mode;  // "edit", "replace", "reset" or "undo"
  // The path relative to the server folder as configPath returns it, used in messages and as the
  // backup key; `abs` is the path actually read and written.
  std::string rel;
  std::string abs;
  std::string old;   // the current text (LF line ends); "" when the file is missing
  std::string next;  // the text to write
  // Set only when ReadFile succeeds, so any read failure is treated like a missing file and
  // `format` keeps its defaults (UTF-8, no mark, LF).
  bool exists = false;
  std::string raw;        // the file's bytes
  std::string undo;       // the bytes of the backup to restore (undo only)
  std::string undo_name;  // that backup's name in the backup folder (undo only)
  std::string bytes;      // `next` encoded in the file's format (edit and replace)
  textFormat format;
};

// Non-overlapping occurrences of `sub` in `s`.
int CountOf(std::string_view s, std::string_view sub) {
  int n = 0;
  // The search resumes after the end of each match, so "aa" in "aaaa" counts 2 (at 0 and 2), not
  // 3.
  for (size_t i = s.find(sub); i != std::string_view::npos; i = s.find(sub, i + sub.size())) ++n;
  return n;
}

// Edits apply in order, each to the text the earlier ones produced, so a later `find` can match
// text an earlier `replace` inserted. The first failing edit stops everything, reported by its
// 1-based number, and no partly edited text is returned.
Result<std::string> ApplyEdits(std::string text, const std::vector<cfgEdit>& edits) {
  for (size_t i = 0; i < edits.size(); ++i) {
    const cfgEdit& e = edits[i];
    const size_t n = i + 1;
    if (e.find.empty()) return ops::Errorf(400, "第 {} 处修改的 find 是空的", n);
    int count = CountOf(text, e.find);
    // The placeholder check runs only when nothing matched, so a `find` that does match is
    // accepted even if it contains placeholder text.
    if (count == 0 && hasPlaceholder(e.find)) {
      return ops::Errorf(400,
                         "第 {} 处修改：原文里有 Tarnhold 隐藏掉的内容（***、<用户名> "
                         "这类），换一段不含它们的原文",
                         n);
    }
    if (count == 0) {
      return ops::Errorf(
          400, "第 {} 处修改：文件里找不到要替换的原文（要和文件里一字不差，包括空格和引号）", n);
    }
    if (count > 1) {
      return ops::Errorf(400, "第 {} 处修改：要替换的原文出现了 {} 次，多带几个字，让它只出现一次",
                         n, count);
    }
    // Count is exactly 1 here, so the first `find` hit is the only one.
    text.replace(text.find(e.find), e.find.size(), e.replace);
  }
  return text;
}

// Fills `next` (and for undo the backup's bytes) by mode.
Status PlanMode(const std::string& dir, const cfgWriteArgs& a, cfgPlan& p) {
  // Expects planCfgWrite to have filled `exists`, `raw` and `old` already.
  if (p.mode == "edit") {
    if (!p.exists) return ops::Errorf(404, "没有 {}；新建文件请用 mode=replace", p.rel);
    if (a.edits.empty()) return ops::Errorf(400, "edits 不能为空");
    // Lines the edit does not touch would be written back with "?" in place of the
    // bytes that could not be read.
    if (!decodesLosslessly(p.raw)) {
      return ops::Errorf(400,
                         "{} 既不是 UTF-8 也不是 GBK 编码，按行修改会弄坏认不出的字，没有修改；"
                         "要改就用 mode=replace 写入整个文件",
                         p.rel);
    }
    auto next = ApplyEdits(p.old, a.edits);
    if (!next) return next.error();
    p.next = std::move(*next);
  } else if (p.mode == "replace") {
    // Only an absent `content` is refused; an empty string is accepted and becomes an empty file.
    if (!a.content) return ops::Errorf(400, "mode=replace 时要给 content");
    p.next = *a.content;
  } else if (p.mode == "reset") {
    if (!p.exists) return ops::Errorf(404, "没有 {}，不用恢复默认", p.rel);
    // RunWrite deletes the file for reset, so this empty `next` is never encoded or written.
    p.next.clear();
  } else if (p.mode == "undo") {
    std::vector<std::string> backups = configBackups(dir, p.rel);
    if (backups.empty()) {
      return ops::Errorf(404, "{} 没有 Tarnhold 留下的备份，撤销不了", p.rel);
    }
    // The last name configBackups lists is restored; RunWrite deletes it afterwards, so the next
    // undo takes the one before it.
    p.undo_name = backups.back();
    auto bytes = util::ReadFile(fs::path(dir) / kConfigBackupDir / p.undo_name);
    if (!bytes) return ops::Wrap(500, bytes.error());
    p.undo = std::move(*bytes);
    // The backup's raw bytes are what gets written; this decoded text serves only the preview
    // diff.
    p.next = decodeConfig(p.undo);
  } else {
    return ops::Errorf(400, "mode 只能是 edit、replace、reset、undo");
  }
  return Ok();
}

Result<cfgPlan> planCfgWrite(const cat& self, const cfgWriteArgs& a) {
  auto in = self.get(a.inst);
  if (!in) return in.error();
  const std::string& dir = (*in)->Dir;
  auto path = configPath(dir, a.path, true);
  if (!path) return path.error();
  // Checked for every mode, before the file is read, because every mode except undo writes a
  // backup into this folder and undo reads from it.
  if (realInside(dir, (fs::path(dir) / kConfigBackupDir).string()) != Where::kInside) {
    return ops::Errorf(400, "放配置备份的文件夹指到了服务器文件夹外面，或者查不清在哪里，没有修改");
  }

  cfgPlan p{
      .in = *in, .mode = a.mode.empty() ? "edit" : a.mode, .rel = path->rel, .abs = path->abs};
  if (auto raw = util::ReadFile(p.abs)) {
    p.exists = true;
    p.raw = std::move(*raw);
    p.format = sniffText(p.raw);
    p.old = decodeConfig(p.raw);
  }
  if (Status s = PlanMode(dir, a, p); !s) return s.error();

  // Only these two modes write text the caller supplied; reset writes nothing and undo writes the
  // backup's bytes unchanged.
  if (p.mode == "edit" || p.mode == "replace") {
    std::vector<std::string> found = newPlaceholders(p.old, p.next);
    if (!found.empty()) {
      return ops::Errorf(400,
                         "新内容里有 Tarnhold 替换掉的隐私占位符（{}），不能原样写回；"
                         "只改需要改的那几行（用 edits）",
                         util::Join(found, "、"));
    }
    // Fails with 400 when a GBK file's new text holds a character GBK cannot encode.
    auto bytes = encodeConfig(p.format, p.next);
    if (!bytes) return bytes.error();
    p.bytes = std::move(*bytes);
  }
  return p;
}

ops::Plan PreviewPlan(const cfgPlan& p) {
  const std::string& name = p.in->Name;
  ops::Plan plan;
  // The hash is of the decoded LF text, not of the raw bytes; "无" marks a file that does not exist
  // yet.
  plan.Pre[p.rel] = p.exists ? util::Sha256Hex(p.old) : "无";
  if (p.mode == "reset") {
    plan.Summary = fmt::format("恢复「{}」的 {} 为默认：先备份，再删掉它，模组下次启动时重新生成",
                               name, p.rel);
  } else {
    plan.Diff = LineDiff(p.old, p.next, 3, 300);
    if (p.mode == "undo") {
      plan.Summary =
          fmt::format("撤销「{}」的 {} 上一次的修改（恢复到 Tarnhold 留下的备份）", name, p.rel);
    } else {
      plan.Summary = p.exists
                         ? fmt::format("修改「{}」的 {}（先备份原文件，可以撤销）", name, p.rel)
                         : fmt::format("新建「{}」的 {}", name, p.rel);
      // An empty diff means the new text equals the old line for line.
      if (plan.Diff.empty()) plan.Summary += "：内容没有变化";
    }
  }
  // Any status other than "stopped" (starting, running or anything else) gets the warning.
  if (p.in->Status() != "stopped") {
    plan.Warning =
        "服务器正在运行：多数模组要重启后才读新配置，有的还会在关服时把旧值写回，最好先停服再改";
  }
  return plan;
}

// The backup is taken before anything on disk changes, and a failed backup aborts the whole write.
// Undo takes no backup, so the backup it restores from is the only copy of the bytes it replaces.
Output RunWrite(const cfgPlan& p) {
  const std::string& dir = p.in->Dir;
  OrderedJson out{{"path", p.rel}, {"mode", p.mode}};
  if (p.exists && p.mode != "undo") {
    auto backup = backupConfig(dir, p.rel, p.raw, std::chrono::system_clock::now());
    if (!backup) {
      return ops::Wrapf(500, backup.error(), "备份原文件失败，没有修改：{}",
                        backup.error().message());
    }
    out["backup"] = *backup;
  }
  if (p.mode == "reset") {
    std::error_code ec;
    fs::remove(p.abs, ec);
    if (ec) return ops::Errorf(500, "删除 {} 失败：{}", p.rel, ec.message());
    return out;
  }
  // Replace may create a file in a folder that does not exist yet.
  if (Status s = makeDirs(fs::path(p.abs).parent_path().string()); !s) {
    return ops::Wrap(500, s.error());
  }
  if (Status s = util::WriteFileAtomic(p.abs, p.mode == "undo" ? p.undo : p.bytes, 0644); !s) {
    return ops::Wrap(500, s.error());
  }
  if (p.mode == "undo") {
    // A further undo goes one step further back.
    std::error_code ec;
    // A failed removal is ignored: the file has already been restored, and the leftover backup
    // would only be chosen again by a later undo.
    fs::remove(fs::path(dir) / kConfigBackupDir / p.undo_name, ec);
  }
  return out;
}

}  // namespace

ops::Schema configString(std::string description, int most) {
  ops::Schema s = String(std::move(description));
  s.MaxLength = most;
  return s;
}

ops::Op configWriteOp(std::shared_ptr<const cat> self) {
  ops::Schema edit = Object({{"find", String("文件里的原文（一字不差，只出现一次）").Len(1, 20000)},
                             {"replace", configString("换成的内容", 20000)}},
                            {"find", "replace"});
  return ops::Op{
      .Name = "instance.config.write",
      .Title = "修改模组配置文件",
      .Desc =
          "改 config/、defaultconfigs/、<世界>/serverconfig/ 或 plugins/<插件>/ "
          "下的配置文件，改之前自动备份原文件，可以撤销。mode：edit（默认，按 edits "
          "逐处替换，每处的 find 要和文件里一字不差且只出现一次）、replace（用 content "
          "整体替换或新建）、reset（备份后删掉，让模组下次启动时重新生成默认配置）、undo"
          "（恢复到上一次修改之前）。",
      .Params = withInst(
          {{"path", String("相对实例目录的路径，如 config/create-common.toml").Len(1, 300)},
           {"mode", String("edit、replace、reset、undo，默认 edit")
                        .OneOf({"", "edit", "replace", "reset", "undo"})},
           {"edits", Array("逐处替换", std::move(edit)).MaxLen(20)},
           {"content", configString("mode=replace 时的完整新内容", 500000)}},
          {"path"}),
      .Level = Level::W,
      .Preview = [self](const Context&, const Caller&, const Args& args) -> PlanResult {
        // Preview plans only; nothing on disk changes.
        auto a = bind<cfgWriteArgs>(args);
        if (!a) return a.error();
        auto p = planCfgWrite(*self, *a);
        if (!p) return p.error();
        return std::optional<ops::Plan>(PreviewPlan(*p));
      },
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<cfgWriteArgs>(args);
        if (!a) return a.error();
        // This first plan serves only to learn the absolute path to lock; everything else in it is
        // discarded.
        auto where = planCfgWrite(*self, *a);
        if (!where) return where.error();
        // Read, changed and written under the file's lock, so that two edits of one
        // file never lose each other's change: the plan is made again under it.
        util::FileLock lock(where->abs);
        // Planning again under the lock reads the file afresh, so the edits are matched and the
        // backup is taken against what is on disk now, not what the earlier preview saw.
        auto p = planCfgWrite(*self, *a);
        if (!p) return p.error();
        return RunWrite(*p);
      },
  };
}

}  // namespace th::ops::catalog
