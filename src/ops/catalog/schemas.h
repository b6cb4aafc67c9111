// Schema fragments and text patterns that several operation groups share.
//
// Each is made once, on first use (thread-safe static initialisation), and never
// changes afterwards; the returned references stay valid for the life of the process
// and may be read from any thread. Descriptions are the texts AI callers read.
#pragma once

#include <string>
#include <vector>

#include "ops/schema.h"

namespace re2 {
class RE2;
}

namespace th::ops::catalog {

// The instance-name argument: a string of 1 to 100 characters.
const ops::Schema& instSchema();

// An object schema whose properties are `inst` (instSchema) followed by `props` (a
// property named "inst" in `props` replaces the shared one) and whose required list is
// "inst" followed by `required` in their order.
ops::Schema withInst(ops::Properties props, std::vector<std::string> required = {});

// The thirteen server-creation properties (create, import, adopt, pack import).
const ops::Properties& createFields();
// The twelve tunnel properties.
const ops::Properties& tunnelFields();

// The mod-cart argument schemas.
const ops::Schema& cartInstSchema();
const ops::Schema& cartCoreSchema();
const ops::Schema& cartMCSchema();
const ops::Schema& projectIDSchema();

// A configuration line whose secret-looking key has the mask "***" as its value
// (case-insensitive, multi-line: use with RE2::PartialMatch / FindAndConsume).
const re2::RE2& maskedSecretLineRe();
// A run of characters other than word characters, dots and hyphens (backup names).
const re2::RE2& backupNameRe();
// A crash-report file name ("crash-<...>.txt").
const re2::RE2& crashFileRe();
// A JVM fatal-error log name ("hs_err_pid<digits>.log").
const re2::RE2& hsErrFileRe();

}  // namespace th::ops::catalog
