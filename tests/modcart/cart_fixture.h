// A mod cart service over a temporary folder that asks a FakeGraph, with helpers that
// write mod jars and stage uploads for the closure and check tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "modcart/fake_graph.h"
#include "modcart/modcart.h"
#include "support/scoped_temp_dir.h"
#include "util/json.h"

namespace th::modcart::testing {

// Writes a jar holding `fabricModJson` as its fabric.mod.json (folders made as needed);
// `extra` bytes make the content differ.
void writeMod(const std::filesystem::path& path, const Json& fabricModJson,
              const std::string& extra = "");

class CartTest : public ::testing::Test {
 protected:
  CartTest();
  // A new service over the folder, asking the graph, downloading from its CDN.
  std::shared_ptr<Service> open(const std::string& cdn);
  // Stages a jar with this fabric.mod.json as `name` for the owner "srv".
  LocalFile upload(const std::string& name, const Json& fabricModJson);

  testsupport::ScopedTempDir tmp_;
  FakeGraph graph_;
  std::shared_ptr<Service> svc_;
  std::filesystem::path mods_;  // the server's mods folder (not made)
  int uploads_ = 0;
};

}  // namespace th::modcart::testing
