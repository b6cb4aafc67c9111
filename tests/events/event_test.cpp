/*
 * Checks the JSON form of an event: its type, its time as RFC 3339 text, its data with keys
 * sorted, and an empty data object when none was set.
 */
#include "events/event.h"

#include <gtest/gtest.h>

namespace th::events {
namespace {

TEST(Event, JsonHasTypeTimeAndSortedData) {
  Event e;
  e.type = kPlayerJoin;
  e.time = util::SysTime{} + std::chrono::seconds(1'700'000'000) + std::chrono::milliseconds(250);
  e.data = std::make_shared<const Json>(Json{{"player", "Steve"}, {"instance", "生存服"}});
  std::string text = util::Dump(ToJson(e));
  std::string time = util::FormatRFC3339Nano(e.time);
  // The data was built with "player" first but is expected with "instance" first.
  EXPECT_EQ(text, R"({"type":"player.join","time":")" + time +
                      R"(","data":{"instance":"生存服","player":"Steve"}})");
  // The 250 ms part of the time must appear in the text.
  EXPECT_NE(time.find(".25"), std::string::npos);
}

TEST(Event, HandMadeEventWithoutDataEncodesAnEmptyObject) {
  Event e;
  e.type = kTunnelDown;
  EXPECT_EQ(ToJson(e)["data"], OrderedJson::object());
}

}  // namespace
}  // namespace th::events
