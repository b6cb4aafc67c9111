/*
 * Checks the catalog's shared schema pieces: the instance-name schema, withInst, which merges it
 * into an object schema, the shared field sets, the length-bounded string schemas, and the RE2
 * patterns for crash reports, JVM error logs, backup names and masked secret lines. Each test
 * reads an accessor directly and compares fields, or runs a pattern through FullMatch,
 * PartialMatch, GlobalReplace or FindAndConsume as a caller would.
 */
#include "ops/catalog/schemas.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace th::ops::catalog {
namespace {

TEST(Schemas, InstSchemaIsOneToHundredCharacters) {
  const Schema& s = instSchema();
  EXPECT_EQ(s.Type, "string");
  EXPECT_EQ(s.Description, "实例名称（实例列表里的 name）");
  EXPECT_EQ(s.MinLength, 1);
  EXPECT_EQ(s.MaxLength, 100);
}

TEST(Schemas, WithInstPutsInstFirstInRequired) {
  // withInst adds the shared inst property to the given ones, so two given plus inst makes three,
  // and Required lists inst ahead of the caller's own names.
  Schema s = withInst({{"major", Integer("Java 大版本")}, {"path", String("路径")}}, {"major"});
  EXPECT_EQ(s.Type, "object");
  EXPECT_EQ(s.Required, (std::vector<std::string>{"inst", "major"}));
  ASSERT_EQ(s.Properties.size(), 3u);
  EXPECT_EQ(s.Properties.at("inst").MaxLength, 100);

  // A given property named "inst" replaces the shared one.
  Schema own = withInst({{"inst", String("别的")}});
  EXPECT_EQ(own.Properties.at("inst").Description, "别的");
  EXPECT_EQ(own.Required, (std::vector<std::string>{"inst"}));
}

TEST(Schemas, SharedFieldSetsHaveTheirMembers) {
  EXPECT_EQ(createFields().size(), 13u);
  EXPECT_EQ(createFields().at("name").Description,
            "实例名称，1–40 个字，不能含 \\ / : * ? \" < > |");
  EXPECT_EQ(createFields().at("xmxMb").Type, "integer");
  EXPECT_EQ(tunnelFields().size(), 12u);
  EXPECT_EQ(tunnelFields().at("autoStart").Type, "boolean");
  EXPECT_EQ(cartInstSchema().MaxLength, 100);
  // Unlike instSchema, the cart instance schema allows an empty string, with the same upper bound.
  EXPECT_EQ(cartInstSchema().MinLength, 0);
  EXPECT_EQ(cartCoreSchema().MaxLength, 20);
  EXPECT_EQ(cartMCSchema().MaxLength, 40);
  EXPECT_EQ(projectIDSchema().MinLength, 1);
}

TEST(Schemas, FileNamePatterns) {
  struct Case {
    const re2::RE2& re;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {crashFileRe(), "crash-2025-03-14_10.20.30-server.txt", true},
      {crashFileRe(), "crash-2025-03-14 10.20.30-server.txt", false},
      {crashFileRe(), "2025-03-14_10.20.30-server.txt", false},
      {hsErrFileRe(), "hs_err_pid12345.log", true},
      {hsErrFileRe(), "hs_err_pid.log", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // FullMatch needs the whole name to fit, so a blank in place of the underscore, a missing
    // crash- prefix or no digits after pid all fail.
    EXPECT_EQ(RE2::FullMatch(c.text, c.re), c.match);
  }
  std::string name = "my backup/2025:01";
  // Each character the pattern matches, here the blank, the slash and the colon, becomes an
  // underscore; letters and digits stay.
  RE2::GlobalReplace(&name, backupNameRe(), "_");
  EXPECT_EQ(name, "my_backup_2025_01");
}

TEST(Schemas, MaskedSecretLines) {
  struct Case {
    const char* line;
    bool match;
  };
  const Case cases[] = {
      {R"(api_key = "***")", true}, {"database.password: ***", true}, {"  Token='***'  ", true},
      {"apikey=***", true},         {"password=hunter2", false},      {R"(password="****")", false},
      {"motd=***", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(RE2::PartialMatch(c.line, maskedSecretLineRe()), c.match);
  }
  // Multi-line: every masked line of a file counts.
  re2::StringPiece text("a=1\nsecret = ***\nb=2\nx.token: '***'\n");
  int count = 0;
  while (RE2::FindAndConsume(&text, maskedSecretLineRe())) ++count;
  EXPECT_EQ(count, 2);
}

}  // namespace
}  // namespace th::ops::catalog
