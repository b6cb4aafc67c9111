/*
 * Tests the descriptor parsing helpers: key lookup in a jar manifest, cleanup of a plugin scalar
 * value, and how ReadModsFile assigns dependency tables to mods.
 */
#include "modinfo/descriptors.h"

#include <gtest/gtest.h>

namespace th::modinfo {
namespace {

TEST(ManifestValue, FindsKeysWithoutRegardToCaseWithContinuations) {
  const std::string manifest =
      "Manifest-Version: 1.0\r\n"
      "Implementation-Version:  4.5.6 \r\n"
      "MixinConfigs: a.mixins.json,b.mix\r\n"
      " ins.json\r\n"
      "  ,c.mixins.json\r\n"
      "Other: x\r\n"
      "NoColonLine\r\n";
  struct Case {
    const char* key;
    std::string want;
  };
  // A line starting with a space continues the previous value with that one space removed, so
  // "b.mix" and "ins.json" join while "  ,c" keeps a single space; keys match in any case and
  // values are trimmed.
  const std::vector<Case> cases = {
      {"implementation-version", "4.5.6"},
      {"MIXINCONFIGS", "a.mixins.json,b.mixins.json ,c.mixins.json"},
      {"Other", "x"},
      {"Missing", ""},
      {"NoColonLine", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ManifestValue(manifest, c.key), c.want);
  }
  // With a repeated key the first occurrence wins.
  EXPECT_EQ(ManifestValue("A: first\nA: second\n", "a"), "first");
}

TEST(PluginScalar, DropsCommentsAndQuotes) {
  EXPECT_EQ(PluginScalar("  'Vault'  "), "Vault");
  // A # inside quotes is kept; outside quotes it starts a comment.
  EXPECT_EQ(PluginScalar("\"Protocol#Lib\" # comment"), "Protocol#Lib");
  EXPECT_EQ(PluginScalar("Plain # comment"), "Plain");
  EXPECT_EQ(PluginScalar("# only a comment"), "");
}

TEST(ReadModsFile, DependencyTablesFollowTheFirstModOrAPlaceholder) {
  Mod m;
  // The first [[mods]] sets ID and later ones go to Also. Dependency tables are kept when they
  // belong to the first mod, to a ${modid} placeholder, or come before any mod; those for other
  // mods are skipped and an empty modId is dropped. Required comes only from a boolean mandatory,
  // not the string "true", and "weird" stays optional because of its type.
  ReadModsFile(
      "[[dependencies.later]]\nmodId=\"before-any-mod\"\nmandatory=true\n"
      "[[mods]]\nmodId=\"main\"\n[[mods]]\nmodId=\"second\"\n"
      "[[dependencies.second]]\nmodId=\"skipped\"\n"
      "[[dependencies.'${modid}']]\nmodId=\"placeholder\"\nmandatory=\"true\"\n"
      "[[dependencies.main]]\nmodId=\"\"\ntype=\"required\"\n"
      "[[dependencies.main]]\nmodId=\"weird\"\ntype=\"sometimes\"\nmandatory=true\n",
      "", m);
  EXPECT_EQ(m.ID, "main");
  EXPECT_EQ(m.Also, (std::vector<std::string>{"second"}));
  EXPECT_EQ(m.Deps, (std::vector<Dep>{{.ID = "before-any-mod", .Required = true},
                                      {.ID = "placeholder"},
                                      {.ID = "weird"}}));
  EXPECT_EQ(m.Err, "");
}

}  // namespace
}  // namespace th::modinfo
