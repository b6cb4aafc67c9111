// The dependency closure of a 50-project cart over a fake Modrinth of 2000 projects in
// which every cart project starts a chain of required dependencies four deep (the last
// link lies past the three levels followed) and declares one optional dependency; each
// version-list request takes 20 ms. Prints the wall time, the requests made and the
// most that ran at once (goal: never more than 6).
// Then the stock of a folder of 300 generated jars (ScanLocal), cold and warm.
//
//   build/bench/modcart/modcart_bench [delay-ms] [runs]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "modcart/fake_graph.h"
#include "modcart/modcart.h"
#include "modinfo/jar_writer.h"
#include "util/crypto.h"
#include "util/json.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using th::modcart::testing::FakeGraph;
using th::modcart::testing::GDep;

constexpr int kProjects = 2000;
constexpr int kCart = 50;
constexpr int kJars = 300;

std::string pid(int i) { return "P" + std::to_string(i); }

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Cart project i requires i+50, which requires i+100, then i+150, then i+200 (not
// followed); it also names i+1000 as optional. The rest of the index is never asked.
void fill(FakeGraph& g) {
  for (int i = 0; i < kProjects; ++i)
    g.AddProject(pid(i), "slug-" + std::to_string(i), "Project " + std::to_string(i));
  for (int i = 0; i < kProjects; ++i) {
    std::vector<GDep> deps;
    if (i < 4 * kCart) deps.push_back({.project = pid(i + kCart)});
    if (i < kCart) deps.push_back({.project = pid(i + 1000), .type = "optional"});
    g.AddVersion({.id = "V" + std::to_string(i), .project = pid(i), .deps = deps});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int delayMs = argc > 1 ? std::atoi(argv[1]) : 20;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  FakeGraph graph;
  fill(graph);
  graph.SetDelay(std::chrono::milliseconds(delayMs));
  const fs::path dir = fs::temp_directory_path() / ("th-modcart-bench-" + th::util::RandomHex(6));
  auto svc = th::modcart::New((dir / "data").string(), graph.api(),
                              {.client = std::make_shared<th::dl::Client>(),
                               .cdn = graph.cdn(),
                               .download_client = graph.client()});

  std::vector<th::modcart::Item> cart;
  for (int i = 0; i < kCart; ++i) {
    cart.push_back({.ProjectID = pid(i),
                    .Slug = "slug-" + std::to_string(i),
                    .Title = "Project " + std::to_string(i),
                    .Kind = "mod"});
  }
  double best = 1e18;
  for (int r = 0; r < runs; ++r) {
    const int before = graph.versionListRequests();
    const size_t all = graph.http.Requests().size();
    auto start = Clock::now();
    auto plan = svc->ClosureWith({}, cart, {}, {}, {"fabric"}, "1.20.1");
    const double ms = since(start);
    if (!plan) {
      std::fprintf(stderr, "closure failed: %s\n", plan.error().message().c_str());
      return 1;
    }
    best = std::min(best, ms);
    std::printf(
        "closure run %d: %.0f ms, %zu files, %zu optional, %d version lists, %zu requests "
        "in all, peak %d at once\n",
        r + 1, ms, plan->Files.size(), plan->Optional.size(), graph.versionListRequests() - before,
        graph.http.Requests().size() - all, graph.maxParallelLists());
  }
  std::printf(
      "closure: best %.0f ms over %d runs at %d ms per version list; peak parallel %d "
      "(goal <= 6)\n",
      best, runs, delayMs, graph.maxParallelLists());

  // A folder of 300 jars of about 64 KiB each.
  const fs::path mods = dir / "mods";
  fs::create_directories(mods);
  for (int i = 0; i < kJars; ++i) {
    th::Json mod = {{"schemaVersion", 1}, {"id", "mod" + std::to_string(i)}, {"version", "1.0"}};
    th::modinfo::testing::WriteJar(
        mods / ("mod-" + std::to_string(i) + ".jar"),
        {{.name = "fabric.mod.json", .data = mod.dump()},
         {.name = "payload.bin", .data = th::util::RandomBytes(64 << 10)}});
  }
  auto scanner = th::modcart::New((dir / "data2").string(), graph.api(),
                                  {.client = std::make_shared<th::dl::Client>()});
  auto start = Clock::now();
  auto cold = scanner->ScanLocal({}, mods.string());
  const double coldMs = since(start);
  start = Clock::now();
  auto warm = scanner->ScanLocal({}, mods.string());
  const double warmMs = since(start);
  if (cold.Files.size() != kJars || warm.BySHA1 != cold.BySHA1 || warm.IDs != cold.IDs) {
    std::fprintf(stderr, "scan results differ\n");
    return 1;
  }
  std::printf("ScanLocal of %d jars: cold %.1f ms, warm %.1f ms\n", kJars, coldMs, warmMs);
  fs::remove_all(dir);
  return 0;
}
