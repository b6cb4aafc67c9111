// What the server-software and Java operations share with other operation groups: the
// services of the Env with their process-wide defaults, and `knownJava`, which decides
// whether a Java major (and optionally a given path) is already available.
//
// All functions only read; any thread may call them. The returned services are owned by
// start-up (or are the process-wide ones) and outlive the registry.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace th::java {
class Downloader;
class Scanner;
}  // namespace th::java
namespace th::mcsrc {
class Sources;
}

namespace th::ops::catalog {

struct cat;

// The Env's server-core sources, else one process-wide Sources on the real hosts.
mcsrc::Sources& coreSources(const cat& c);
// The Env's Java scanner, else java::SharedScanner().
java::Scanner& javaScanner(const cat& c);
// The Env's Java downloader, else java::SharedDownloader().
java::Downloader& javaDownloader(const cat& c);

// The path of a Java of `major` the program already has: portable runtimes first, then
// the last scan's list, each in its own order, the first whose file exists. A non-empty
// `path` accepts only a candidate whose cleaned path equals the cleaned `path` without
// regard to letter case; the answer keeps the candidate's own spelling. Nothing
// (nullopt) when no candidate is left.
std::optional<std::string> knownJava(const cat& c, int major, std::string_view path);

}  // namespace th::ops::catalog
