// The operation tests of the flows that make servers (creation, adoption): a manager
// whose creation services are the local fakes of every outside service.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "inst/create_fixture.h"
#include "ops/catalog/catalog_fixture.h"

namespace th::ops::catalog::testing {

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
  inst::testing::CreateFakes fakes_;
  std::unique_ptr<mcsrc::Sources> sources_;
};

}  // namespace th::ops::catalog::testing
