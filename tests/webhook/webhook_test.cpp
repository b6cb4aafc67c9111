/*
 * Tests the webhook Sender and Subscribe against a fake HTTP server. Send retries until a 2xx
 * reply, and waits are recorded instead of slept through. The tests check the JSON body and
 * headers, and that an empty or unusable URL fails. They also check that a slow try times out and
 * that a stop request ends the wait between tries. Subscribe reads the URL afresh for each event
 * and does not hold up the bus's destruction.
 */
#include "webhook/webhook.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "dl/client.h"
#include "support/fake_http.h"
#include "util/clock.h"
#include "util/json.h"

namespace th::webhook {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeHttp;
using testsupport::RecordedRequest;
using testsupport::Reply;

// Records the waits the sender asks for instead of sleeping.
struct WaitLog {
  std::mutex mu;
  std::vector<milliseconds> waits;
  // Each wait is logged and returns true at once without sleeping; the stop token is not looked
  // at.
  SleepFunc Func() {
    return [this](milliseconds d, std::stop_token) {
      std::lock_guard lock(mu);
      waits.push_back(d);
      return true;
    };
  }
};

// A player-join event stamped with the current wall-clock time, with the instance and player as
// its data.
events::Event JoinEvent() {
  events::Event e;
  e.type = events::kPlayerJoin;
  e.time = util::WallClock().Now();
  e.data = std::make_shared<const Json>(Json{{"instance", "生存服"}, {"player", "Steve"}});
  return e;
}

TEST(Sender, TriesUntilA2xxWithTheProductionWaits) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool ok;
    size_t posts;
    std::vector<milliseconds> waits;
  };
  // Three tries at most mean two waits, 3000 ms then 6000 ms; a success on the second try leaves
  // only the first wait.
  const std::vector<milliseconds> both = {milliseconds(3000), milliseconds(6000)};
  for (const Case& c : {
           Case{"204 at once", {{.status = 204}}, true, 1, {}},
           Case{"500 three times", {{.status = 500}}, false, 3, both},
           Case{"299 is success", {{.status = 299}}, true, 1, {}},
           Case{"404 then 200",
                {{.status = 404}, {.status = 200, .body = "x"}},
                true,
                2,
                {milliseconds(3000)}},
           Case{"two failures, then 201",
                {{.status = 503}, {.status = 400}, {.status = 201}},
                true,
                3,
                both},
           Case{"a 3xx without a location fails", {{.status = 304}}, false, 3, both},
       }) {
    // Each case gives the scripted replies in order, the expected result, the number of POSTs and
    // the waits asked for.
    SCOPED_TRACE(c.name);
    FakeHttp fake;
    fake.Script("/hook", c.replies);
    WaitLog waits;
    Sender sender([&] { return fake.URL("/hook"); }, {.sleep = waits.Func()});
    EXPECT_EQ(sender.Send(JoinEvent()), c.ok);
    EXPECT_EQ(fake.Count("POST", "/hook"), c.posts);
    // The wildcard count equals the POST count, so no request went to another method or path, such
    // as a redirect being followed.
    EXPECT_EQ(fake.Count("", ""), c.posts);
    EXPECT_EQ(waits.waits, c.waits);
  }
}

TEST(Sender, PostsTheEventAsJsonWithItsHeaders) {
  FakeHttp fake;
  fake.Status("/hook", 204);
  Sender sender([&] { return fake.URL("/hook"); });
  auto event = JoinEvent();
  ASSERT_TRUE(sender.Send(event));

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // The sender always sends this fixed User-Agent.
  EXPECT_EQ(r.Header("User-Agent"), "Tarnhold/1.0 (Minecraft server setup tool; Linux)");

  auto body = util::ParseOrderedJSON(r.body);
  ASSERT_TRUE(body.ok()) << r.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  // The ordered parse keeps key order, so the body must list type, time and data in that order.
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "time", "data"}));
  EXPECT_EQ((*body)["type"], "player.join");
  EXPECT_EQ((*body)["data"], OrderedJson({{"instance", "生存服"}, {"player", "Steve"}}));
  // The time carries its zone and reads back as the publication time.
  auto time = util::ParseRFC3339((*body)["time"].get<std::string>());
  ASSERT_TRUE(time.ok());
  EXPECT_EQ(*time, event.time);
  // The body must match the dump of events::ToJson byte for byte.
  EXPECT_EQ(r.body, util::Dump(events::ToJson(event)));
}

TEST(Sender, EmptyURLMakesNoRequest) {
  FakeHttp fake;
  fake.Status("/hook", 204);
  int reads = 0;
  Sender sender([&] {
    ++reads;
    return std::string();
  });
  EXPECT_FALSE(sender.Send(JoinEvent()));
  // The URL is read once per Send, not once per try, and an empty one ends the send with no
  // request.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(fake.Count(""), 0u);
}

TEST(Sender, UnusableURLsFailEveryTry) {
  // Covers a string that is no URL, a non-HTTP scheme, a file URL and a closed port. Each fails
  // all three tries, so two waits are still asked for.
  for (const char* url : {"not a url", "ftp://127.0.0.1:1/x", "file:///etc/passwd",
                          "http://127.0.0.1:1/closed-port"}) {
    SCOPED_TRACE(url);
    WaitLog waits;
    Sender sender([&] { return std::string(url); }, {.sleep = waits.Func()});
    EXPECT_FALSE(sender.Send(JoinEvent()));
    EXPECT_EQ(waits.waits.size(), 2u);
  }
}

TEST(Sender, ATryThatTakesTooLongFails) {
  FakeHttp fake;
  fake.Handle("POST", "/slow", [](const RecordedRequest&) {
    std::this_thread::sleep_for(milliseconds(400));
    return Reply{.status = 204};
  });
  WaitLog waits;
  // The handler takes 400 ms, far beyond the 50 ms allowed for each try, so every try fails.
  Sender sender([&] { return fake.URL("/slow"); },
                {.try_timeout = milliseconds(50), .sleep = waits.Func()});
  EXPECT_FALSE(sender.Send(JoinEvent()));
  EXPECT_EQ(waits.waits.size(), 2u);
}

TEST(Sender, StopEndsTheWaitBetweenTries) {
  FakeHttp fake;
  fake.Status("/hook", 500);
  std::stop_source stop;
  // Production waits and sleep: only the stop can end this early.
  Sender sender([&] { return fake.URL("/hook"); });
  std::jthread stopper([&] {
    while (fake.Count("POST", "/hook") == 0) std::this_thread::sleep_for(milliseconds(5));
    stop.request_stop();
  });
  EXPECT_FALSE(sender.Send(JoinEvent(), stop.get_token()));
  // With the production sleep the first wait would be 3 s; one POST proves the stop ended that
  // wait and that no second try followed.
  EXPECT_EQ(fake.Count("POST", "/hook"), 1u);
}

TEST(Subscribe, EachEventIsPostedWithTheURLCurrentWhenItIsHandled) {
  FakeHttp fake;
  fake.Status("/a", 204);
  fake.Status("/b", 204);
  std::mutex mu;
  std::condition_variable cv;
  std::string url;
  int reads = 0;  // the sender reads the URL once per event, when it handles it
  auto set_url = [&](std::string u) {
    std::lock_guard lock(mu);
    url = std::move(u);
  };
  auto wait_reads = [&](int n) {
    std::unique_lock lock(mu);
    // Waiting here until the sender has read the URL ensures each event sees the URL set before it
    // was published.
    cv.wait(lock, [&] { return reads >= n; });
  };

  events::Bus bus;
  Subscribe(bus, [&] {
    std::string current;
    {
      std::lock_guard lock(mu);
      ++reads;
      current = url;
    }
    cv.notify_all();
    return current;
  });

  bus.Publish(events::kInstanceStart, {{"instance", "a"}});  // URL still empty: nothing
  wait_reads(1);
  set_url(fake.URL("/a"));
  bus.Publish(events::kInstanceStop, {{"instance", "a"}});
  wait_reads(2);
  set_url(fake.URL("/b"));
  bus.Publish(events::kBackupDone, {{"instance", "a"}, {"file", "20260101-120000.zip"}});
  while (fake.Count("POST") < 2) std::this_thread::sleep_for(milliseconds(5));

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/a");
  // The first event found the URL empty and made no request, so the first POST is the stop event.
  EXPECT_EQ((*util::ParseJSON(requests[0].body))["type"], "instance.stop");
  EXPECT_EQ(requests[1].path, "/b");
  EXPECT_EQ((*util::ParseJSON(requests[1].body))["data"]["file"], "20260101-120000.zip");
}

TEST(Subscribe, DestroyingTheBusEndsAWebhookThatIsDown) {
  FakeHttp fake;
  fake.Status("/down", 500);
  {
    events::Bus bus;
    Subscribe(bus, [&] { return fake.URL("/down"); });  // production waits of 3 s and 6 s
    bus.Publish(events::kTunnelDown, {{"tunnel", "t"}});
    while (fake.Count("POST") == 0) std::this_thread::sleep_for(milliseconds(5));
  }  // must not wait out the retries
  // A single POST shows that destroying the bus cut off the first 3 s wait before a second try.
  EXPECT_EQ(fake.Count("POST"), 1u);
}

}  // namespace
}  // namespace th::webhook
