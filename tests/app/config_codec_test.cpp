/*
 * Tests EncodeConfig and DecodeConfig. Encoding writes two-space indented JSON with only the
 * fields that carry values. Decoding matches key names exactly, skips unknown keys, and can list
 * fields whose values it rejected.
 */
#include "app/config_codec.h"

#include <gtest/gtest.h>

namespace th::app {
namespace {

TEST(ConfigCodec, DefaultsWriteOnlySourceAndRepository) {
  // A default Config has only source and updateRepo filled, so only those two keys are written.
  EXPECT_EQ(EncodeConfig(Config{}), "{\n  \"source\": \"auto\",\n  \"updateRepo\": \"" +
                                        std::string(kDefaultUpdateRepo) + "\"\n}");
  Config empty;
  empty.source.clear();
  empty.updateRepo.clear();
  // source is written even when empty, while an empty updateRepo is left out.
  EXPECT_EQ(EncodeConfig(empty), "{\n  \"source\": \"\"\n}");
}

TEST(ConfigCodec, KeysAreMatchedExactlyAndUnknownOnesIgnored) {
  // "ListenLan" differs in case from listenLan, so it is skipped, just like "extra".
  auto cfg =
      DecodeConfig(R"({"source": "mirror", "ListenLan": true, "extra": [1], "onboarded": true})");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->source, "mirror");
  EXPECT_FALSE(cfg->listenLan);
  EXPECT_TRUE(cfg->onboarded);
  EXPECT_EQ(cfg->updateRepo, "");  // filled in by the loader, not the decoder
}

TEST(ConfigCodec, TrustedHostTimesSurviveARoundTrip) {
  auto cfg = DecodeConfig(
      R"({"source": "auto", "trustedHosts": [{"host": "a.example", "scope": "modpack", "at": "2026-12-14T13:53:12.25+08:00"}]})");
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->trustedHosts.size(), 1u);
  auto again = DecodeConfig(EncodeConfig(*cfg));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->trustedHosts[0].at, cfg->trustedHosts[0].at);
  std::vector<std::string> bad;
  // An entry whose time cannot be parsed is dropped, and its field name is reported through the
  // optional out-vector.
  auto dated = DecodeConfig(R"({"source": "auto", "trustedHosts": [{"at": "yesterday"}]})", &bad);
  ASSERT_TRUE(dated);
  EXPECT_TRUE(dated->trustedHosts.empty());
  EXPECT_EQ(bad, std::vector<std::string>{"trustedHosts"});
}

}  // namespace
}  // namespace th::app
