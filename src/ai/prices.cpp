/*
 * Keeps the model price list in memory and in a cache file, and runs the downloads that renew it.
 * Status, MaybeRefresh and Lookup first call loadLocked, which reads the cache file once.
 * MaybeRefresh and Refresh claim running_ under mu_ before fetch runs unlocked. Each fetch, and
 * the background thread's early exit, ends in finish. finish records the outcome, clears running_,
 * wakes the threads waiting on idle_ and then writes the cache outside the lock.
 */
#include "ai/prices.h"

#include <chrono>

#include "dl/client.h"
#include "util/deadline.h"
#include "util/file_lock.h"
#include "util/files.h"
#include "util/log.h"
#include "util/thread_start.h"

namespace th::ai {

namespace {

using namespace std::chrono_literals;

constexpr auto kStale = std::chrono::seconds(604800);  // 7 days
constexpr auto kRetryAfter = 6h;
constexpr auto kBackgroundLimit = 5min;
constexpr auto kDownloadLimit = 2min;
constexpr int64_t kMaxDownload = 10 * 1024 * 1024;

// The address without its scheme, cut at the first "/".
std::string shortHost(std::string_view url) {
  for (std::string_view scheme : {"https://", "http://"}) {
    if (url.starts_with(scheme)) {
      url.remove_prefix(scheme.size());
      break;
    }
  }
  return std::string(url.substr(0, url.find('/')));
}

}  // namespace

OrderedJson ToJson(const PriceStatus& s) {
  OrderedJson j;
  j["source"] = "LiteLLM 公开价格";
  if (!s.updated.empty()) j["updated"] = s.updated;
  j["count"] = s.count;
  if (s.fetching) j["fetching"] = true;
  if (!s.error.empty()) j["error"] = s.error;
  return j;
}

th::Status writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return Errorf("创建文件夹 {} 失败：{}", path.parent_path().string(), ec.message());
  // The lock is taken only once the folder exists, and it is held for the rest of the function,
  // across the atomic write.
  util::FileLock lock(path);
  return util::WriteFileAtomic(path, data);
}

PriceBook::PriceBook(std::filesystem::path path, std::shared_ptr<dl::Client> http,
                     std::vector<std::string> urls, const util::Clock& clock)
    : path_(std::move(path)), http_(std::move(http)), urls_(std::move(urls)), clock_(clock) {
  if (!http_) http_ = dl::SharedClient();
}

PriceBook::~PriceBook() {
  // The stop request reaches the thread's stop_token, which the background deadline is built from,
  // before the join waits for the thread.
  background_.request_stop();
  if (background_.joinable()) background_.join();
}

void PriceBook::loadLocked() {
  // loaded_ is set before reading, so a missing or unreadable cache is not retried on every call.
  // The book then stays empty until a download succeeds.
  if (loaded_) return;
  loaded_ = true;
  auto text = util::ReadFile(path_);
  if (!text) return;
  auto cache = decodePriceCache(*text);
  if (!cache) return;
  entries_ = std::move(cache->entries);
  fetched_ = cache->fetched;
}

PriceStatus PriceBook::Status() {
  std::lock_guard lock(mu_);
  loadLocked();
  PriceStatus s;
  if (entries_) {
    s.count = static_cast<int64_t>(entries_->size());
    if (fetched_ != util::SysTime{}) s.updated = util::FormatLocal(fetched_, "%Y-%m-%d");
  }
  s.fetching = running_;
  s.error = lastErr_;
  return s;
}

void PriceBook::MaybeRefresh() {
  std::jthread previous;
  {
    std::lock_guard lock(mu_);
    loadLocked();
    util::SysTime now = clock_.Now();
    // The list counts as stale when there is none or it is at least kStale old. Nothing starts
    // while a download runs, or within kRetryAfter of the last attempt, since finish sets lastTry_
    // whether the attempt succeeded or failed.
    bool stale = !entries_ || now - fetched_ >= kStale;
    if (!stale || running_ || (lastTry_ && now - *lastTry_ < kRetryAfter)) return;
    th::Result<std::jthread> download = util::StartJThread([this](std::stop_token stop) {
      util::Deadline limit(stop, kBackgroundLimit);
      // If the deadline cannot be set up, finish still runs, so that running_ returns to false and
      // any waiters wake.
      if (!limit.started()) {
        finish(std::nullopt, "价格数据取不到：" + limit.started().error().message());
        return;
      }
      (void)fetch(limit.token());
    });
    // Without a thread the list stays as it is; a later call tries again.
    if (!download) return;
    running_ = true;
    // The old thread is joined only after the lock is released, because it may still be writing
    // the cache file after it has cleared running_.
    previous = std::move(background_);  // ended: running_ was false
    background_ = std::move(*download);
  }
  if (previous.joinable()) previous.join();
}

th::Status PriceBook::Refresh(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (running_) {
    ++waiters_;
    // Waits until the running download ends or `stop` is requested. waiters_ counts these callers
    // for Waiters.
    idle_.wait(lock, stop, [this] { return !running_; });
    --waiters_;
    // A cancelled wait returns ErrCanceled only while the download is still running. If the
    // download has ended, its stored outcome is returned instead.
    if (stop.stop_requested() && running_) return ErrCanceled;
    if (!lastErr_.empty()) return Error(lastErr_);
    return Ok();
  }
  // running_ is claimed under the lock, so a concurrent Refresh waits and MaybeRefresh returns
  // instead of starting a second download.
  running_ = true;
  lock.unlock();
  return fetch(stop);
}

void PriceBook::Wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return !running_; });
}

int PriceBook::Waiters() {
  std::lock_guard lock(mu_);
  return waiters_;
}

th::Status PriceBook::fetch(std::stop_token stop) {
  std::optional<Error> last;
  // URLs are tried in order until one both downloads and parses. Each failure is prefixed with its
  // host, and only the last one is kept.
  for (const std::string& url : urls_) {
    auto body = download(stop, url);
    th::Result<PriceMap> parsed = body ? ParsePrices(*body) : th::Result<PriceMap>(body.error());
    if (parsed) {
      finish(std::move(*parsed), "");
      return Ok();
    }
    last = Error::Wrap(fmt::format("{}：{}", shortHost(url), parsed.error().message()),
                       parsed.error());
    // A stop request ends the loop rather than moving on to the next URL, and finish still
    // receives the last error.
    if (stop.stop_requested()) break;
  }
  if (!last) last = Error("没有可用的下载地址");
  finish(std::nullopt, "价格数据取不到：" + last->message());
  return *last;
}

void PriceBook::finish(std::optional<PriceMap> entries, const std::string& err) {
  std::optional<priceCache> save;
  {
    std::lock_guard lock(mu_);
    util::SysTime now = clock_.Now();
    lastTry_ = now;
    lastErr_ = err;
    if (entries) {
      entries_ = std::move(entries);
      fetched_ = now;
      loaded_ = true;
      // The cache copy is made inside the lock but written to disk after it, so readers are not
      // held up by the disk.
      save = priceCache{.fetched = now, .entries = *entries_};
    }
    running_ = false;
  }
  idle_.notify_all();
  if (save) {
    // A failed write is only logged: the new prices stay in memory, and the next process starts
    // from the old file.
    if (th::Status s = writeFileAtomic(path_, encodePriceCache(*save)); !s) {
      util::Logf("价格数据没能存下：{}", s.error().message());
    }
  }
}

th::Result<std::string> PriceBook::download(std::stop_token stop, const std::string& url) {
  dl::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", "Tarnhold (price estimate)"}};
  req.timeout = kDownloadLimit;
  req.stop = stop;
  const Error tooBig("文件超过 10 MB");
  std::string body;
  int status = 0;
  bool big = false;
  dl::BodySink sink{.on_head =
                        [&](const dl::HttpResponse& head) {
                          status = head.status;
                          // Only a 200 head is accepted. The status is kept so that a refusal can
                          // be reported as "HTTP <code>".
                          return status == 200;
                        },
                    .on_data = [&](std::string_view chunk) -> th::Status {
                      // The size is checked before appending, so the body never grows past
                      // kMaxDownload. The big flag lets this case be told apart once Stream
                      // returns.
                      if (int64_t(body.size() + chunk.size()) > kMaxDownload) {
                        big = true;
                        return tooBig;
                      }
                      body.append(chunk);
                      return Ok();
                    }};
  auto resp = http_->Stream(req, sink);
  if (big) return tooBig;
  if (status != 0 && status != 200) return Errorf("HTTP {}", status);
  if (!resp) return resp.error();
  return body;
}

std::optional<Price> PriceBook::Lookup(std::string_view provider, std::string_view model) {
  std::lock_guard lock(mu_);
  loadLocked();
  if (model.empty() || !entries_) return std::nullopt;
  const PriceMap& m = *entries_;
  if (!provider.empty()) {
    // With a provider, "provider/model" is tried first and then the bare model. Either one must be
    // filed under that same provider.
    for (std::string key : {std::string(provider) + "/" + std::string(model), std::string(model)}) {
      auto it = m.find(key);
      if (it != m.end() && it->second.Provider == provider) return it->second;
    }
    return std::nullopt;
  }
  // Without a provider, an exact key wins. Otherwise exactly one key may end in "/model": two such
  // keys, for example under two providers, are ambiguous and give none.
  if (auto it = m.find(std::string(model)); it != m.end()) return it->second;
  std::string suffix = "/" + std::string(model);
  const Price* found = nullptr;
  for (const auto& [key, p] : m) {
    if (!key.ends_with(suffix)) continue;
    if (found != nullptr) return std::nullopt;
    found = &p;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace th::ai
