// The operation tests of the flows that make servers (creation, adoption): a manager
// whose creation services are the local fakes of every outside service, task waiting
// through the operation, and the HTTP API over the registry on a port of its own.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "inst/create_fixture.h"
#include "ops/catalog/catalog_fixture.h"
#include "platform/signals.h"
#include "support/eventually.h"
#include "web/front.h"
#include "web/server.h"

namespace th::ops::catalog::testing {

inline constexpr char kToken[] = "0123456789abcdef0123456789abcdef";

class FlowOpsTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    inst::testing::SetSource("official");
    sources_ = fakes_.MakeSources();
    mgr_ =
        std::make_unique<inst::Manager>(inst::testing::FakeManagerOptions(&bus_, sources_.get()));
    reg_ = New(Env{.Mgr = mgr_.get(), .Port = 27333, .Token = kToken});
  }
  void TearDown() override {
    if (front_) front_->Stop(std::chrono::seconds(10));
    front_.reset();
    web_.reset();
    CatalogTest::TearDown();
  }

  // Waits for the task to end and returns its snapshot as the API shows it.
  OrderedJson WaitTask(const std::string& id) {
    OrderedJson t;
    EXPECT_TRUE(testsupport::Eventually(
        [&] {
          t = Value("task.get", R"({"id":")" + id + R"("})");
          return t.value("ended", false);
        },
        60s));
    return t;
  }

  // The HTTP API over the registry, on a port of its own.
  httplib::Client Serve() {
    platform::IgnoreBrokenPipe();
    web::Options options;
    options.token = kToken;
    web_ = web::New(*mgr_, *reg_, std::move(options));
    auto front = web::Front::Listen("127.0.0.1", 0);
    EXPECT_TRUE(front.ok());
    front_ = std::move(*front);
    web_->Install(*front_);
    httplib::Client c("127.0.0.1", front_->port());
    c.set_read_timeout(10, 0);
    c.set_default_headers({{"X-Token", kToken}});
    return c;
  }

  inst::testing::CreateFakes fakes_;
  std::unique_ptr<mcsrc::Sources> sources_;
  std::unique_ptr<web::Server> web_;
  std::unique_ptr<web::Front> front_;
};

}  // namespace th::ops::catalog::testing
