// A catalog with one stopped server "alpha" and helpers to lay out and read its files,
// for the tests of the configuration-file operations.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>

#include "catalog_fixture.h"
#include "ops/error.h"
#include "util/files.h"

namespace th::ops::catalog::testing {

class ConfigTest : public CatalogTest {
 protected:
  void SetUp() override {
    CatalogTest::SetUp();
    server_ = Server("alpha");
  }

  // Writes `bytes` to a server-relative path, making its folders.
  void Put(const std::string& rel, std::string_view bytes) {
    fs::create_directories((server_ / rel).parent_path());
    ASSERT_TRUE(util::WriteFile(server_ / rel, bytes));
  }
  // The bytes of a server-relative file, or "<missing>".
  std::string Bytes(const std::string& rel) {
    auto got = util::ReadFile(server_ / rel);
    return got ? *got : "<missing>";
  }
  // An operation that must fail: its code and message.
  std::pair<int, std::string> Fail(std::string_view op, const OrderedJson& args,
                                   const Caller& c = kUI) {
    DoResult r = Do(op, util::Dump(args), c);
    EXPECT_FALSE(r.ok()) << op << " " << util::Dump(args) << " succeeded";
    if (r.ok()) return {0, ""};
    return {CodeOf(*r.err), r.err->message()};
  }
  OrderedJson Call(std::string_view op, const OrderedJson& args) {
    return Value(op, util::Dump(args));
  }
  // Files in the backup folder.
  size_t BackupCount() {
    std::error_code ec;
    size_t n = 0;
    for (fs::directory_iterator it(server_ / ".tarnhold/config-backups", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return n;
  }

  fs::path server_;
};

}  // namespace th::ops::catalog::testing
