// One console transcript and the finding a rule must make of it, and the loop that
// checks a table of them. Shared by the tables of the mod rules and the environment
// rules.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "diag/diag.h"

namespace th::diag::testing {

using Lines = std::vector<std::string>;

struct RuleCase {
  std::string name;
  Lines lines;
  std::string core = "forge";
  std::vector<modinfo::Mod> mods;
  bool find_class = false;  // a FindClass that knows "com.example.client.Hud" in hud.jar
  int64_t xmx = 0, ram = 0, avail = 0;
  int port = 0;

  std::string rule;  // the rule id whose finding is checked; "" when no rule may fire
  std::string summary;
  Lines details, mods_want, files;
  std::optional<Lines> fixes, evidence;
  std::string severity = "error";
};

inline Input InputOf(const RuleCase& c) {
  Input in{.Lines = c.lines,
           .Core = c.core,
           .XmxMB = c.xmx,
           .RAMMB = c.ram,
           .AvailMB = c.avail,
           .Port = c.port,
           .Mods = c.mods};
  if (c.find_class) {
    in.FindClass = [](const std::string& cls) -> std::string {
      return cls == "com.example.client.Hud" || cls == "com/example/client/Hud" ? "hud.jar" : "";
    };
  }
  return in;
}

// Analyzes each transcript. With a rule id, exactly one finding of that rule must be
// there with the expected texts; without one, no finding at all.
inline void CheckRuleCases(const std::vector<RuleCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Report r = Analyze(InputOf(c));
    if (c.rule.empty()) {
      for (const auto& f : r.Findings)
        ADD_FAILURE() << "unexpected finding " << f.Rule << ": " << f.Summary;
      continue;
    }
    const Finding* got = nullptr;
    for (const auto& f : r.Findings) {
      if (f.Rule == c.rule) {
        EXPECT_EQ(got, nullptr) << "two findings of " << c.rule;
        got = &f;
      }
    }
    ASSERT_NE(got, nullptr) << "no finding " << c.rule;
    EXPECT_EQ(got->Summary, c.summary);
    EXPECT_EQ(got->Details, c.details);
    EXPECT_EQ(got->Mods, c.mods_want);
    EXPECT_EQ(got->Files, c.files);
    EXPECT_EQ(got->Severity, c.severity);
    if (c.fixes) {
      EXPECT_EQ(got->Fixes, *c.fixes);
    }
    if (c.evidence) {
      EXPECT_EQ(got->Evidence, *c.evidence);
    }
    EXPECT_FALSE(got->Title.empty());
    EXPECT_LE(got->Evidence.size(), 5u);
  }
}

}  // namespace th::diag::testing
