// The download client: every download of the application goes through here.
//
// `Fetch` downloads one file from a list of equivalent URLs (mirrors first, the
// official source last) in up to three rounds, through "<Dest>.part", checking the
// declared length, `MinSize` and any given SHA-1/SHA-256/MD5 before the finished file
// replaces `Dest`. `FetchBytes`/`FetchJSON` read a small document into memory.
//
// All functions may be called from many threads at once; they share only the client
// they are given (`SharedClient()` by default). Progress and retry callbacks run on the
// calling thread. Cancellation: the stop token; a stopped call returns `ErrCanceled`
// (or a collected failure that unwraps to it once attempts had failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "dl/client.h"
#include "util/json.h"
#include "util/result.h"

namespace th::dl {

// Every checksum mismatch wraps this value ("哈希校验失败"); test with Is().
extern const Error ErrChecksum;

// (bytes done, bytes in total); the total is the declared length or -1.
using Progress = std::function<void(int64_t done, int64_t total)>;

// The largest download Fetch accepts unless told otherwise.
inline constexpr int64_t kMaxDownload = int64_t{8} << 30;

struct Request {
  std::vector<std::string> URLs;  // tried in this order; must not be empty
  std::string Dest;               // path of the finished file
  std::string SHA1;               // expected digests as hex; empty = not checked
  std::string SHA256;
  std::string MD5;
  int64_t MinSize = 0;                 // smallest acceptable size; 0 = not checked
  // Largest acceptable size: a longer body (or a larger declared length) fails the
  // attempt at once, so that no source can fill the disk. The default suits any file
  // the application downloads; callers that know the size pass it.
  int64_t MaxSize = kMaxDownload;
  std::shared_ptr<dl::Client> Client;  // null = SharedClient()
  // Called with (short URL, error) after a failed attempt that another one follows.
  std::function<void(const std::string& short_url, const Error& err)> OnRetry;

  // Timing; the defaults are the production values, tests shorten them.
  // An attempt is given up when no body byte arrives for this long.
  std::chrono::milliseconds IdleLimit{std::chrono::seconds(90)};
  // The pause before round n (n = 2, 3) is n times this.
  std::chrono::milliseconds PauseUnit{std::chrono::seconds(2)};

  bool hasHash() const { return !SHA1.empty() || !SHA256.empty() || !MD5.empty(); }
};

// Downloads `req` to `req.Dest`. On success the file at Dest is complete and passed
// every check the request asks for. On failure Dest is untouched and no part file is
// left. Error texts are shown to the user as they are (see fetch.cpp for the list).
Status Fetch(std::stop_token stop, const Progress& progress, Request req);

// Timing and client of FetchBytes; the defaults are the production values.
struct BytesOptions {
  std::shared_ptr<Client> client;                                  // null = SharedClient()
  std::chrono::milliseconds read_limit{std::chrono::seconds(30)};  // per read, in all
  int64_t max_size = 64LL << 20;  // larger documents fail; they are never cut
};

// The body of the first URL that answers 200, in two passes over the list.
Result<std::string> FetchBytes(std::stop_token stop, const std::vector<std::string>& urls,
                               const BytesOptions& options = {});

// FetchBytes, then the body parsed as JSON. Returns the fetch error, else the parse
// error. Callers bind the document into their record with the project's rules.
Result<Json> FetchJSON(std::stop_token stop, const std::vector<std::string>& urls,
                       const BytesOptions& options = {});

// True when `pred` holds for `err` or, when `err` carries a collected download
// failure of Fetch, for the error of any of its attempts.
bool AnyFailure(const Error& err, const std::function<bool(const Error&)>& pred);

// The errors of every attempt carried by a collected download failure in `err`'s
// chain, in attempt order; empty when there is none.
std::vector<Error> FetchAttempts(const Error& err);

// Three URLs for one GitHub download: behind the first proxy, behind the second proxy,
// and the URL itself.
std::vector<std::string> GHMirrors(const std::string& url);

// The base addresses GHMirrors puts in front of a URL, in order.
inline constexpr std::string_view kGHProxy1 = "https://ghfast.top/";
inline constexpr std::string_view kGHProxy2 = "https://gh-proxy.com/";

}  // namespace th::dl
