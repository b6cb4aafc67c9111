// The catalog over a fake Modrinth (FakeGraph): the mod-cart service of the Env asks the
// fake and downloads from its CDN, and helpers stage uploads and wait for tasks.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/paths.h"
#include "modcart/cart_fixture.h"
#include "modcart/fake_graph.h"
#include "modcart/modcart.h"
#include "ops/catalog/catalog_fixture.h"
#include "util/files.h"

namespace th::ops::catalog::testing {

inline const Caller kMCPClient{.Source = "mcp", .Actor = "MCP", .Session = "m1", .Local = true};

class CartOpsTest : public CatalogTest {
 protected:
  static constexpr char kWeb[] = "https://modrinth.example";

  // The catalog with a Fabric 1.20.1 server "s1" (unless `server` is false).
  void BuildCart(bool server = true) {
    if (server) s1_ = Server("s1", {{"core", "fabric"}, {"mc", "1.20.1"}});
    Build([this](Env& env) {
      env.ModrinthAPI = graph_.api();
      env.ModrinthCDN = graph_.cdn();
      env.ModrinthWeb = kWeb;
      env.ModCart = modcart::New((root_ / "data" / "modcart").string(), graph_.api(),
                                 modcart::Options{.cdn = graph_.cdn(),
                                                  .download_client = graph_.client(),
                                                  .retry_pause = 10ms,
                                                  .download_pause = 10ms});
      svc_ = env.ModCart;
    });
  }

  // A project with one Fabric 1.20.1 version; the version as completed.
  modcart::testing::GVersion Project(const std::string& id, const std::string& title,
                                     std::vector<modcart::testing::GDep> deps = {}) {
    graph_.AddProject(id, id, title);
    return graph_.AddVersion({.id = id + "-v1", .project = id, .deps = std::move(deps)});
  }

  // A jar in the upload folder, as the upload route leaves it; returns its path.
  std::string Upload(const std::string& modID, const std::string& extra = "") {
    fs::path dir = fs::path(app::CacheDir()) / "modcart-upload";
    fs::path p = dir / ("u" + std::to_string(++uploads_) + ".upload");
    modcart::testing::writeMod(
        p, Json{{"schemaVersion", 1}, {"id", modID}, {"version", "1.0"}, {"name", modID}}, extra);
    return p.string();
  }
  // Stages a jar for `inst` through modcart.local.add; its SHA-1.
  std::string AddLocal(const std::string& inst, const std::string& name, const std::string& modID,
                       const std::string& extra = "") {
    OrderedJson a{{"file", Upload(modID, extra)}, {"fileName", name}};
    if (!inst.empty()) a["inst"] = inst;
    OrderedJson got = Value("modcart.local.add", util::Dump(a));
    return got["added"].value("sha1", std::string());
  }

  // Runs modcart.install as the page does and waits for its task.
  OrderedJson Install(const std::string& args) {
    OrderedJson r = Value("modcart.install", args);
    return WaitTask(r.value("taskId", std::string()));
  }

  // The warning of that kind in a task snapshot, or null.
  static OrderedJson Warning(const OrderedJson& task, const std::string& kind) {
    for (const auto& w : task.value("warnings", OrderedJson::array())) {
      if (w.value("kind", "") == kind) return w;
    }
    return nullptr;
  }
  static bool Logged(const OrderedJson& task, const std::string& line) {
    for (const auto& l : task["log"]) {
      if (l.get<std::string>() == line) return true;
    }
    return false;
  }
  std::vector<std::string> CartIDs(const std::string& inst) {
    std::vector<std::string> out;
    for (const auto& it : svc_->List(inst)) out.push_back(it.ProjectID);
    return out;
  }

  modcart::testing::FakeGraph graph_;
  std::shared_ptr<modcart::Service> svc_;
  fs::path s1_;
  int uploads_ = 0;
};

}  // namespace th::ops::catalog::testing
