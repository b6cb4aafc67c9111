/*
 * Tests the two JSON views that depsView builds from a Plan: the page form and the compact AI
 * form. Also tests the fingerprint that filesPrint computes and the one-line texts for manual and
 * unresolved items. The helpers file and local build records whose size can be tuned: titleLen
 * pads titles and warnLen pads warnings. That lets the shrink tests push the AI view's encoding
 * past kAIViewBudget. They show the order in which content is dropped: uploaded local entries
 * first, then the chosen files, then every file, each step leaving a note.
 */
#include "modcart/views.h"

#include <gtest/gtest.h>

namespace th::modcart {
namespace {

// Builds a File whose fields all derive from id; fromDep marks it as an automatically added
// dependency owned by "Owner", and titleLen sets the title length so a test can inflate the
// encoded view.
File file(const std::string& id, bool fromDep = false, size_t titleLen = 8) {
  return File{.ProjectID = id,
              .Slug = "s-" + id,
              .Title = std::string(titleLen, 'T'),
              .VersionID = "v-" + id,
              .VersionNumber = "1.0",
              .FileName = id + ".jar",
              .URL = "https://cdn.modrinth.com/" + id + ".jar",
              .SHA1 = std::string(40, 'a'),
              .Size = 10,
              .FromDep = fromDep,
              .DependencyOf = fromDep ? "Owner" : "",
              .Deps = {{.ProjectID = "x", .DependencyType = "required"}}};
}

// A local upload entry numbered i; warnLen fills Warn so each entry adds a known amount to the
// encoding (the shrink test uses 60).
LocalCheck local(int i, size_t warnLen = 0) {
  return {.SHA1 = std::string(40, 'b'),
          .FileName = "up" + std::to_string(i) + ".jar",
          .Title = "Up",
          .Size = 5,
          .Warn = std::string(warnLen, 'w')};
}

// Length of the serialized JSON, the same measure that the budget test compares with
// kAIViewBudget.
size_t encoded(const OrderedJson& v) { return util::Dump(v).size(); }

TEST(DepsView, WithoutUploadsBothFormsCarryEmptyLocalAndManual) {
  Plan p;
  p.Files = {file("A")};
  // Both the page form (false) and the AI form (true) must emit empty local and manual arrays
  // rather than omit them, and must add no note keys.
  for (bool ai : {false, true}) {
    SCOPED_TRACE(ai);
    OrderedJson v = depsView(1, p, ai);
    EXPECT_EQ(v["local"], OrderedJson::array());
    EXPECT_EQ(v["manual"], OrderedJson::array());
    EXPECT_FALSE(v.contains("localNote"));
    EXPECT_FALSE(v.contains("note"));
    // count echoes the first argument given to depsView, here 1.
    EXPECT_EQ(v["count"], 1);
  }
}

TEST(DepsView, ThePageSeesFilesWithoutUrlShaOrDeps) {
  Plan p;
  p.Files = {file("A"), file("D", true)};
  p.Missing = {
      {.Project = brief(file("D", true)), .DependencyType = "required", .DependencyOf = "Owner"}};
  p.Local = {local(1)};
  OrderedJson v = depsView(2, p, false);
  // The page form strips download details from each file but keeps fromDep; missing entries pass
  // through in their own JSON form, and local entries keep their sha1.
  for (const auto& f : v["files"]) {
    EXPECT_FALSE(f.contains("url") || f.contains("sha1") || f.contains("deps"));
  }
  EXPECT_EQ(v["files"][1]["fromDep"], true);
  EXPECT_EQ(v["missing"], OrderedJson(p.Missing));
  EXPECT_EQ(v["local"][0]["sha1"], std::string(40, 'b'));
}

TEST(DepsView, AnAICallerGetsTheCompactForm) {
  Plan p;
  p.Files = {file("A"), file("D", true)};
  p.Files[0].License = "MIT";
  p.Optional = {{.Project = brief(file("O")), .DependencyType = "optional", .DependencyOf = "A"}};
  p.Local = {local(1, 3)};
  p.Local[0].Covers = "tA";
  OrderedJson v = depsView(2, p, true);
  // The compact form keeps only identifying fields: license, fromDep and dependencyOf appear only
  // when set, optional entries lose dependencyType, and local entries lose sha1 and size but carry
  // recognized, here false.
  EXPECT_EQ(util::Dump(v["files"]),
            R"([{"projectId":"A","title":"TTTTTTTT","version":"1.0","license":"MIT"},)"
            R"({"projectId":"D","title":"TTTTTTTT","version":"1.0","fromDep":true,)"
            R"("dependencyOf":"Owner"}])");
  EXPECT_EQ(util::Dump(v["optional"]),
            R"([{"projectId":"O","title":"TTTTTTTT","dependencyOf":"A"}])");
  EXPECT_EQ(
      util::Dump(v["local"]),
      R"([{"fileName":"up1.jar","title":"Up","recognized":false,"warn":"www","covers":"tA"}])");
}

TEST(DepsView, ShrinksInThreeStepsMeasuredOnItsEncoding) {
  // Each case sets how many local uploads, chosen files and dependency files go into the plan, and
  // what must survive.
  struct Case {
    std::string name;
    int locals;
    int chosen;  // files the user chose
    int deps;    // dependency files
    size_t titleLen;
    std::string localNote;
    // What is left: local entries, files, and the texts.
    size_t wantLocal;
    size_t wantFiles;
    std::string wantLocalNote;  // "-" = no key
    std::string wantNote;       // "-" = no key
  };
  // With 150 uploads carrying 60-character warnings, the local list overflows, so it is emptied
  // and a note with the count is appended after any existing LocalNote, separated by a space. 200
  // chosen files with 40-character titles still overflow, so files keeps only the 3 dependencies.
  // 300 dependency files overflow even alone, so files is emptied and the note gives the total of
  // 310 and the 300 dependencies.
  const std::vector<Case> cases = {
      {"short", 3, 3, 2, 8, "", 3, 5, "-", "-"},
      {"uploads go first", 150, 3, 2, 8, "", 0, 5, "本地文件 150 个没有逐个列出，见 modcart_list。",
       "-"},
      {"after the plan's own note", 150, 3, 2, 8, "没连上。", 0, 5,
       "没连上。 本地文件 150 个没有逐个列出，见 modcart_list。", "-"},
      {"then the chosen files", 5, 200, 3, 40, "", 0, 3,
       "本地文件 5 个没有逐个列出，见 modcart_list。",
       "结果太长：files 只列了自动补的 3 个前置，待装清单里要装的 200 项见 modcart_list"},
      {"then every file", 5, 10, 300, 40, "", 0, 0, "本地文件 5 个没有逐个列出，见 modcart_list。",
       "结果太长：一共要下载 310 个文件（其中 300 个是自动补的前置），没有逐个列出；要补的前置见 "
       "missing"},
      {"no uploads: the first step is skipped", 0, 200, 3, 40, "", 0, 3, "-",
       "结果太长：files 只列了自动补的 3 个前置，待装清单里要装的 200 项见 modcart_list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p;
    for (int i = 0; i < c.chosen; ++i)
      p.Files.push_back(file("C" + std::to_string(i), false, c.titleLen));
    for (int i = 0; i < c.deps; ++i)
      p.Files.push_back(file("D" + std::to_string(i), true, c.titleLen));
    for (int i = 0; i < c.locals; ++i) p.Local.push_back(local(i, 60));
    p.LocalNote = c.localNote;
    // chosen is passed as the count, matching the user-chosen files placed first in p.Files.
    OrderedJson v = depsView(c.chosen, p, true);
    EXPECT_EQ(v["local"].size(), c.wantLocal);
    EXPECT_EQ(v["files"].size(), c.wantFiles);
    EXPECT_EQ(v.contains("localNote") ? v["localNote"].get<std::string>() : "-", c.wantLocalNote);
    EXPECT_EQ(v.contains("note") ? v["note"].get<std::string>() : "-", c.wantNote);
    // When three files remain they must all be dependency files, which proves it was the chosen
    // ones that were dropped.
    if (c.wantFiles == 3) {
      for (const auto& f : v["files"]) EXPECT_EQ(f["fromDep"], true);
    }
  }
}

TEST(DepsView, TheBudgetIsInclusive) {
  Plan p;
  p.Files = {file("A")};
  p.Local = {local(1)};
  p.Conflicts = {""};
  // base is the encoded size with an empty conflict string. A conflict of kAIViewBudget - base
  // characters makes the view exactly the budget long, which must still keep the local entry; one
  // more character must drop it.
  const size_t base = encoded(depsView(1, p, true));
  p.Conflicts = {std::string(kAIViewBudget - base, 'x')};
  OrderedJson exact = depsView(1, p, true);
  EXPECT_EQ(encoded(exact), kAIViewBudget);
  EXPECT_EQ(exact["local"].size(), 1u);
  p.Conflicts[0] += "x";
  EXPECT_EQ(depsView(1, p, true)["local"].size(), 0u);
}

TEST(FilesPrint, IgnoresOrderAndSeesEveryChange) {
  // Even an empty input yields a fixed 16-character value.
  EXPECT_EQ(filesPrint({}, {}, {}), "e3b0c44298fc1c14");
  const std::vector<File> ab = {file("A"), file("B")};
  // The fingerprint covers each file's version, the set of files, the names in the second argument
  // and each local SHA1, but not the order of the files.
  const std::string base = filesPrint(ab, {"x.jar"}, {{.SHA1 = "s1"}});
  EXPECT_EQ(filesPrint({file("B"), file("A")}, {"x.jar"}, {{.SHA1 = "s1"}}), base);
  File newer = file("B");
  newer.VersionID = "v-B2";
  EXPECT_NE(filesPrint({file("A"), newer}, {"x.jar"}, {{.SHA1 = "s1"}}), base);
  EXPECT_NE(filesPrint({file("A")}, {"x.jar"}, {{.SHA1 = "s1"}}), base);
  EXPECT_NE(filesPrint(ab, {"y.jar"}, {{.SHA1 = "s1"}}), base);
  EXPECT_NE(filesPrint(ab, {"x.jar"}, {{.SHA1 = "s2"}}), base);
  EXPECT_EQ(base.size(), 16u);
}

TEST(PlanTexts, ManualAndUnresolved) {
  // Each manual item renders as its ID followed by who requires it in full-width brackets, without
  // the file name; several items are joined with an ideographic comma.
  EXPECT_EQ(manualText({{.ID = "cloth-config", .RequiredBy = "Mod F", .File = "f.jar"}}),
            "cloth-config（Mod F 需要）");
  EXPECT_EQ(manualText({{.ID = "a", .RequiredBy = "X"}, {.ID = "b", .RequiredBy = "Y"}}),
            "a（X 需要）、b（Y 需要）");
  EXPECT_EQ(unresolvedText({}), "");
  // Unresolved items render as title and reason around a full-width colon, joined with full-width
  // semicolons; an empty list gives an empty string.
  EXPECT_EQ(unresolvedText({{.Title = "A", .Reason = "r1"}, {.Title = "B", .Reason = "r2"}}),
            "A：r1；B：r2");
}

}  // namespace
}  // namespace th::modcart
