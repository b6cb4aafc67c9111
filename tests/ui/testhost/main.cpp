// The program for page tests: the same run as `tarnhold` (th::main::Run), on the outside
// services named in a file instead of the public ones.
//
//   tarnhold-testhost <seams.json> [program flags...]
//
// seams.json: {"endpoints": {"<role>": "<base>", ...}, "companion": true}. Each endpoint
// role is a string member of app::Endpoints under its own name; roles left out keep the
// public base. With "companion", the companion service gets the stand-in companion jars
// and their manifest, and a TLS file host of this process serves the pinned dependency
// jars (the companion downloads them from https only). Downloads trust that host's CA.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "companion/jar.h"
#include "companion/service.h"
#include "dl/client.h"
#include "main/run.h"
#include "main/seams.h"
#include "standin.h"
#include "support/fake_http.h"
#include "util/files.h"
#include "util/json.h"

namespace {

using th::app::Endpoints;

const std::map<std::string, std::string Endpoints::*>& roles() {
  static const std::map<std::string, std::string Endpoints::*> table = {
      {"version_service", &Endpoints::version_service},
      {"file_host", &Endpoints::file_host},
      {"old_meta_host", &Endpoints::old_meta_host},
      {"download_host", &Endpoints::download_host},
      {"mirror", &Endpoints::mirror},
      {"paper_api", &Endpoints::paper_api},
      {"purpur_api", &Endpoints::purpur_api},
      {"leaves_api", &Endpoints::leaves_api},
      {"mohist_api", &Endpoints::mohist_api},
      {"fabric_meta", &Endpoints::fabric_meta},
      {"forge_files", &Endpoints::forge_files},
      {"forge_maven", &Endpoints::forge_maven},
      {"neoforge_maven", &Endpoints::neoforge_maven},
      {"adoptium_mirror", &Endpoints::adoptium_mirror},
      {"adoptium_api", &Endpoints::adoptium_api},
      {"modrinth_api", &Endpoints::modrinth_api},
      {"modrinth_cdn", &Endpoints::modrinth_cdn},
      {"modrinth_web", &Endpoints::modrinth_web},
      {"profile_service", &Endpoints::profile_service},
      {"release_api", &Endpoints::release_api},
  };
  return table;
}

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "tarnhold-testhost: %s\n", message.c_str());
  std::exit(2);
}

// The stand-in companion set and the TLS host of its pinned dependencies; lives as long
// as the process.
struct CompanionStandIn {
  th::testsupport::FakeHttp cdn{th::testsupport::FakeHttp::kTLS};
  th::companion::testing::StandIn set;
  th::companion::jar::Manifest manifest;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: tarnhold-testhost <seams.json> [program flags...]");
  auto text = th::util::ReadFile(argv[1], 1 << 20);
  if (!text) fail(text.error().message());
  auto doc = th::util::ParseJSON(*text);
  if (!doc || !doc->is_object()) fail("seams file is not a JSON object");

  th::main::Seams seams;
  if (auto e = doc->find("endpoints"); e != doc->end()) {
    for (const auto& [key, value] : e->items()) {
      auto role = roles().find(key);
      if (role == roles().end() || !value.is_string()) fail("unknown endpoint role: " + key);
      seams.endpoints.*(role->second) = value.get<std::string>();
    }
  }

  static CompanionStandIn* standIn = nullptr;
  if (doc->value("companion", false)) {
    standIn = new CompanionStandIn;
    standIn->set = th::companion::testing::MakeStandIn(standIn->cdn.base());
    for (const auto& d : standIn->set.deps) {
      standIn->cdn.Serve("/data/" + d.projectId + "/versions/" + d.versionId + "/" + d.file,
                         d.bytes);
    }
    th::companion::jar::Reader reader = [](const std::string& f) -> th::Result<std::string> {
      for (size_t i = 0; i < standIn->set.jarFiles.size(); ++i) {
        if (standIn->set.jarFiles[i] == f) return standIn->set.jarBytes[i];
      }
      return th::Error("没有这个文件");
    };
    auto m = th::companion::jar::parse(th::util::Dump(standIn->set.manifest), reader,
                                       standIn->cdn.base());
    if (!m) fail("stand-in manifest: " + m.error().message());
    standIn->manifest = *m;
    seams.companion = [reader](th::companion::Deps& d) {
      d.CDN = standIn->cdn.base();
      d.Manifest = standIn->manifest;
      d.JarReader = reader;
    };
  }
  th::dl::ClientOptions files{.direct = true};
  if (standIn != nullptr) files.ca_file = standIn->cdn.ca_file();
  seams.modrinthFiles = std::make_shared<th::dl::Client>(files);

  std::vector<std::string> args(argv + 2, argv + argc);
  int code = th::main::Run(args, seams);
  std::fflush(nullptr);
  std::_Exit(code);
}
