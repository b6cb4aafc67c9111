// Pending pack files: the items the task lists, the two report files, the notes of
// unresolved CurseForge references, and taking files from a local source folder.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "modpack/archive.h"
#include "modpack/import.h"
#include "modpack/import_pack.h"
#include "tasks/records.h"
#include "util/files.h"
#include "util/text.h"
#include "winname/winname.h"

namespace th::modpack {

namespace fs = std::filesystem;

namespace {

// Only items whose reason is "host" offer "trust", since only those carry the addresses and
// checksum a trust download needs; every other reason gets "skip" and "local".
std::vector<std::string> OptionsOf(std::string_view reason) {
  if (reason == "host") return {"local", "skip", "trust"};
  return {"skip", "local"};
}

std::string NoteOf(const PendingFile& f) {
  // A checksum mismatch always gets this fixed text, even when the file has its own note;
  // otherwise the file's own note wins, then the CurseForge text, then the shared note of the
  // reason.
  if (f.Reason == "hash") {
    return "下载的内容对不上整合包给的校验值，没有采用；可以保留本地已有文件或手动指定一份";
  }
  if (!f.Note.empty()) return f.Note;
  if (f.Reason == "cf") {
    return "CurseForge 上解析不到（未配 API Key 或作者禁止分发），保留本地已有文件或手动放一份";
  }
  return PendingNote(f.Reason);
}

}  // namespace

// The count in the tail is the total, not the remainder: five names with n = 3 give "a、b、c、…等 5
// 个".
std::string shortNames(const std::vector<std::string>& names, size_t n) {
  if (names.size() <= n) return util::Join(names, "、");
  std::vector<std::string> head(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(n));
  return util::Join(head, "、") + fmt::format("、…等 {} 个", names.size());
}

// The key is the path with backslashes made slashes, then cleaned and case-folded, so "mods\A.jar"
// followed by "mods/a.jar" keeps the first and reports the second by its path as given; input
// order decides which one survives.
std::pair<std::vector<File>, std::vector<std::string>> dedupeDownloads(std::vector<File> files) {
  std::vector<File> kept;
  std::vector<std::string> dropped;
  std::map<std::string, bool> seen;
  for (File& f : files) {
    std::string slashed = f.Path;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const std::string key = winname::Fold(cleanSlashPath(slashed));
    // A failed insert means the key was already seen.
    if (!seen.emplace(key, true).second) {
      dropped.push_back(f.Path);
      continue;
    }
    kept.push_back(std::move(f));
  }
  return {std::move(kept), std::move(dropped)};
}

// Ids are 1-based positions in `files`, so the same list always yields the same ids; hosts,
// addresses and checksum are filled only for "host" items, which is what a later trust decision
// reads.
std::vector<tasks::PendingItem> pendingItems(const std::vector<PendingFile>& files) {
  std::vector<tasks::PendingItem> out;
  for (size_t i = 0; i < files.size(); ++i) {
    const PendingFile& f = files[i];
    tasks::PendingItem item{.id = fmt::format("p{}", i + 1),
                            .path = f.Path,
                            .reason = f.Reason,
                            .note = NoteOf(f),
                            .size = f.Size,
                            .options = OptionsOf(f.Reason)};
    if (f.Reason == "host") {
      item.host = util::Join(HostOf(f.URLs), " ");
      item.urls = f.URLs;
      item.sha1 = f.SHA1;
    }
    out.push_back(std::move(item));
  }
  return out;
}

void writePendingReport(const std::string& dir, const std::vector<tasks::PendingItem>& items) {
  const fs::path file = fs::path(dir) / "导入待决清单.txt";
  // An empty list removes an old report, so a fully decided import leaves none behind; a missing
  // file is not an error.
  if (items.empty()) {
    std::error_code ec;
    fs::remove(file, ec);
    return;
  }
  // Lines end in CRLF; each item is its path and note, followed by its candidate addresses
  // indented.
  std::string text = "以下文件没法自动下载，已在任务面板逐项列出，可逐个处理：\r\n\r\n";
  for (const tasks::PendingItem& it : items) {
    text += fmt::format("{}（{}）\r\n", it.path, it.note);
    for (const std::string& u : it.urls) text += "  " + u + "\r\n";
  }
  (void)util::WriteFileAtomic(file, text);
}

CFPending cfPendingOf(const CFRef& ref, const std::string& site) {
  // A folder outside these four falls back to "mods", so the pending path always stays under one
  // of them.
  static const char* kDirs[] = {"mods", "datapacks", "shaderpacks", "resourcepacks"};
  const std::string dir =
      std::find(std::begin(kDirs), std::end(kDirs), ref.Dir) != std::end(kDirs) ? ref.Dir : "mods";
  // The placeholder names the project and file ids; the real file name replaces it only when it is
  // a single segment without slash or backslash and overrideAllowed accepts the joined path.
  std::string path =
      fmt::format("{}/（CurseForge 项目 {}，文件 {}）", dir, ref.ProjectID, ref.FileID);
  if (!ref.FileName.empty() && ref.FileName.find_first_of("/\\") == std::string::npos &&
      overrideAllowed(dir + "/" + ref.FileName)) {
    path = dir + "/" + ref.FileName;
  }
  std::string note;
  if (ref.Why == "gone") {
    note = "CurseForge 上找不到这个文件了（可能已经被作者删掉）";
  } else if (ref.Why == "name") {
    note = "这个文件的名字在这台电脑上写不成普通文件";
  } else if (ref.Why == "nokey") {
    note = "没有填 CurseForge API Key，不能自动下载。保留本地已有的文件，或者手动放一份";
  } else if (ref.Why == "nodist") {
    note = "作者不允许第三方工具下载这个文件。到 CurseForge 网站下载以后在这里指定，或者直接放进 " +
           dir + " 文件夹";
  } else {
    // Any other reason, including "api" and an empty one, gets the generic interface-failure note.
    note =
        "CurseForge 的接口没有查成（检查 API Key "
        "和网络），不能自动下载。保留本地已有的文件，或者手动放一份";
  }
  std::string label = path;
  // With a project name, both the note and the label mention it; the label is the path with the
  // name in brackets.
  if (!ref.Name.empty()) {
    note = "「" + ref.Name + "」：" + note;
    label = path + "（" + ref.Name + "）";
  }
  std::string link = ref.URL;
  // Without a link on the reference, one is built from `site` and the project id.
  if (link.empty()) {
    link = fmt::format("https://www.{}/minecraft/mc-mods/projects/{}", site, ref.ProjectID);
  }
  // The note set here is what NoteOf later shows, because the reason is not "hash" and the note is
  // never empty.
  PendingFile file;
  file.Path = path;
  file.Reason = "cf";
  file.Note = note;
  return {label, link, file};
}

std::string cfWhySummary(const std::vector<CFRef>& refs) {
  static const std::pair<const char*, const char*> kTable[] = {
      {"nokey", "没有填 API Key"},        {"api", "接口没有查成"},
      {"nodist", "作者不允许第三方下载"}, {"gone", "CurseForge 上找不到"},
      {"name", "文件名写不成普通文件"},   {"", "原因不明"}};
  std::map<std::string, size_t> count;
  for (const CFRef& r : refs) ++count[r.Why];
  // When every reference shares one listed reason, its label alone is the summary; otherwise each
  // listed reason with a count appears in table order, e.g. two "nokey" and one "gone" give "没有填
  // API Key的 2 个，CurseForge 上找不到的 1 个". Reasons not in the table are not listed.
  for (const auto& [why, label] : kTable) {
    if (count[why] == refs.size()) return label;
  }
  std::vector<std::string> parts;
  for (const auto& [why, label] : kTable) {
    if (count[why] > 0) parts.push_back(fmt::format("{}的 {} 个", label, count[why]));
  }
  return util::Join(parts, "，");
}

std::string cfPlacement(const std::vector<File>& files) {
  std::map<std::string, int> count;
  // The key is the text before the first slash, or the whole path when there is none; "mods" is
  // counted but never reported.
  for (const File& f : files) ++count[f.Path.substr(0, f.Path.find('/'))];
  static const std::pair<const char*, const char*> kTable[] = {
      {"resourcepacks", "资源包"}, {"shaderpacks", "光影"}, {"datapacks", "数据包"}};
  std::vector<std::string> parts;
  for (const auto& [dir, label] : kTable) {
    if (count[dir] > 0) parts.push_back(fmt::format("{} {} 个进 {}", label, count[dir], dir));
  }
  // Nothing is said when no file went to the three non-mod folders.
  if (parts.empty()) return "";
  std::string text = "清单里不全是模组，按 CurseForge 上的类别分开放了：" + util::Join(parts, "，");
  // Datapacks get an extra warning, since placing them in datapacks alone does not make them load.
  if (count["datapacks"] > 0) {
    text += "。数据包放在 datapacks 里不会自己生效：带数据包的整合包一般自己带着加载它们的模组";
  }
  return text;
}

std::string findLocalFile(const std::string& folder_in, const std::string& path) {
  // Returns "" for a blank folder or path, or when the folder is not a directory.
  const std::string folder(util::TrimSpace(folder_in));
  std::error_code ec;
  if (folder.empty() || path.empty() || !fs::is_directory(folder, ec)) return "";
  std::string slashed = path;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  while (!slashed.empty() && slashed.back() == '/') slashed.pop_back();
  const std::string name = slashed.substr(slashed.find_last_of('/') + 1);
  // Candidates are tried in order: the whole cleaned relative path (only if safeRelPath accepts
  // it), then the bare name under mods, plugins and the folder itself; for "mods/x.jar" the first
  // two coincide. The names "." and ".." are never tried.
  auto clean = safeRelPath(slashed);
  std::vector<fs::path> candidates;
  if (clean) candidates.push_back(fs::path(folder) / *clean);
  if (!name.empty() && name != "." && name != "..") {
    candidates.push_back(fs::path(folder) / "mods" / name);
    candidates.push_back(fs::path(folder) / "plugins" / name);
    candidates.push_back(fs::path(folder) / name);
  }
  for (const fs::path& c : candidates) {
    // The first candidate that exists and is not a directory wins.
    if (fs::exists(c, ec) && !fs::is_directory(c, ec)) return c.string();
  }
  return "";
}

Status copyLocalFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Parent folders are created first, so a path in a new subfolder can be copied.
  fs::create_directories(fs::path(to).parent_path(), ec);
  if (ec) return Errorf("创建文件夹失败: {}", ec.message());
  const std::string part = to + ".part";
  // A failed copy removes its partial ".part" file and leaves `to` untouched.
  if (Status s = util::CopyFile(from, part); !s) {
    std::error_code rm;
    fs::remove(part, rm);
    return Errorf("复制 {} 失败: {}", from, s.error().message());
  }
  // The old file is removed before the rename; only the rename's error is reported.
  fs::remove(to, ec);
  fs::rename(part, to, ec);
  if (ec) return Errorf("复制 {} 失败: {}", from, ec.message());
  return Ok();
}

}  // namespace th::modpack
