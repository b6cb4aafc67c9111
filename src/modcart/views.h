// What callers see of a dependency plan: the view `modcart.deps` answers, in full for
// the page and compact and size-bounded for AI callers, and the texts the install
// preview and task build from a plan. Pure functions; any thread.
#pragma once

#include <string>
#include <vector>

#include "modcart/plan.h"
#include "modcart/records.h"
#include "util/json.h"

namespace th::modcart {

// The most bytes of JSON an AI caller's view may take.
inline constexpr size_t kAIViewBudget = 14336;

// The view of `plan`, computed for `count` cart items. The page's form lists the files
// without url, sha1 and deps; an AI caller's form is compact and, when its encoding
// passes kAIViewBudget, leaves out first the uploads, then the files the user chose,
// then every file, saying so in `localNote` or `note`.
OrderedJson depsView(int count, const Plan& plan, bool aiCaller);

// 16 hex digits over the files to download, the local hits and the jars to copy; the
// order of each list does not matter.
std::string filesPrint(const std::vector<File>& files, const std::vector<std::string>& hits,
                       const std::vector<LocalFile>& jars);

// "id（requiredBy 需要）" joined with "、".
std::string manualText(const std::vector<ManualDep>& deps);
// "title：reason" joined with "；".
std::string unresolvedText(const std::vector<Unresolved>& items);

}  // namespace th::modcart
