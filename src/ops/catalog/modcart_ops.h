// The pieces the mod-cart operations share with the cart install: the one argument
// record of the group, the server a cart is for, the error form, the cart sets an
// install works on, the jar-name check, the cart view, and the install job with the
// helpers its confirmation card and its task both use.
//
// Internal to the catalog. Everything here is stateless and may run on any thread; the
// carts themselves are guarded by the mod-cart service. An install job is owned by the
// one thread that runs its task.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "modcart/records.h"
#include "ops/args.h"
#include "ops/context.h"
#include "ops/op.h"
#include "util/json.h"
#include "util/result.h"

namespace th::inst {
class Instance;
}
namespace th::modcart {
class Service;
struct File;
struct LocalCheck;
struct Plan;
}  // namespace th::modcart
namespace th::tasks {
class Task;
}

namespace th::ops::catalog {

struct cat;

// The arguments of every mod-cart operation.
struct modcartArgs {
  std::string inst;  // empty = the draft cart
  std::string q;
  std::string core;
  std::string mc;
  std::string category;
  int offset = 0;
  std::vector<std::string> projectIds;
  std::string projectId;
  std::optional<bool> withDeps;  // absent = true
  bool includeDraft = false;
  // Absent differs from empty: absent is not checked.
  std::optional<std::vector<std::string>> expect;
  std::optional<std::vector<std::string>> expectLocal;
  std::string file;
  std::string fileName;
  std::string sha1;
};
void FromArgs(ops::ArgReader& in, modcartArgs* out);

// The server a cart is installed into: what Modrinth calls its projects and loaders,
// the game version (mod servers only), its add-on folder, and the instance (none for
// the draft cart).
struct cartTarget {
  std::string rtype;  // "mod" or "plugin"
  std::vector<std::string> loaders;
  std::string mc;   // empty for plugin servers
  std::string sub;  // "mods" or "plugins"
  std::shared_ptr<inst::Instance> inst;
};

// The target of `a`: the instance's core and version when `a.inst` is given (404 when
// there is no such server), else `a.core` and `a.mc`. 400 for a core without add-ons
// and for a mod core without game version.
Result<cartTarget> findTarget(const cat& c, const modcartArgs& a);

// The registry form of a mod-cart error: the same code and cause.
th::Error cartErr(const th::Error& err);

// The cart projects (the instance's, then the draft's with includeDraft) and staged
// jars an install works on; each jar keeps the owner it came from.
std::vector<modcart::Item> installItems(modcart::Service& svc, const modcartArgs& a);
std::vector<modcart::LocalFile> installLocals(modcart::Service& svc, const modcartArgs& a);

// Whether a jar name may be staged and placed into a server.
Status checkLocalDest(const std::string& fileName);

// The folder uploaded jars wait in for modcart.local.add: <data root>/cache/modcart-upload.
std::string LocalUploadDir();

// The most bytes of staged-jar entries an AI caller's cart view lists (each entry's
// JSON and one separator counted).
inline constexpr size_t kCartLocalBudget = 6144;

// The cart of `a.inst` as callers see it: {count, items, local, total, localNote?}. With
// `a.inst` or `a.core` naming a server, each staged jar gets the loader warning for it.
// AI callers get the jars without SHA-1 and only as many as kCartLocalBudget allows.
OrderedJson cartView(const cat& c, const modcartArgs& a, bool aiCaller);

// The preview and the run of modcart.install (modcart_install.cpp).
PreviewFunc installPreview(std::shared_ptr<cat> self);
RunFunc installRun(std::shared_ptr<cat> self);

// What an install task works on: copies taken by the run, so carts may change meanwhile.
struct installJob {
  std::shared_ptr<modcart::Service> svc;
  cartTarget target;
  modcartArgs args;
  std::vector<modcart::Item> items;
  std::vector<modcart::LocalFile> locals;
  // The files fingerprint a person confirmed; empty when the run was not a confirmation.
  std::string expectedPrint;
  std::string web;  // the Modrinth web site, for the addresses of project pages
};

// The task body: picks versions, downloads, places the staged jars, checks the folder's
// dependencies and takes what was installed out of the carts. Reports only through the
// task; ends it (finished or failed) on every path but an exception.
void installCart(std::stop_token stop, tasks::Task& task, const installJob& job);

// The plan's files an install downloads (without the dependency files unless withDeps).
std::vector<modcart::File> toInstall(const modcart::Plan& plan, const modcartArgs& a);
// The staged jars an install copies: all but those already in the folder as they are.
std::vector<modcart::LocalFile> toCopy(const modcart::Plan& plan,
                                       const std::vector<modcart::LocalFile>& locals);
// The plan's first verdict on the jar with this SHA-1, or null.
const modcart::LocalCheck* localCheck(const modcart::Plan& plan, const std::string& sha1);
// "Title 1.2.3（beta 版）（前置，X 需要）".
std::string fileLabel(const modcart::File& f);
// "%.1f MB".
std::string mib(int64_t bytes);

}  // namespace th::ops::catalog
