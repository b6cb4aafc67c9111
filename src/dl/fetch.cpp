// Error texts of Fetch (shown to the user as they are):
//   "没有可用下载源"                       no URL given
//   "HTTP %d"                             an attempt answered with another status than 200
//   "下载不完整 (%d/%d 字节)"               the body ended before its declared length
//   "文件过小 (%d 字节)，疑似为错误页面"       below MinSize
//   "文件过大（超过 %d 字节上限）"             above MaxSize, declared or received
//   "哈希校验失败：SHA-1 校验失败" (SHA-256, MD5)   a digest mismatch, wrapping ErrChecksum
//   "多次尝试后仍下载失败（<reasons>）"       every attempt failed
#include "dl/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "dl/fetch_error.h"
#include "dl/net_reason.h"
#include "dl/transfer.h"
#include "util/crypto.h"
#include "util/deadline.h"
#include "util/files.h"
#include "util/text.h"

namespace th::dl {

const Error ErrChecksum = Error::Fixed("哈希校验失败");

namespace {

namespace fs = std::filesystem;
constexpr size_t kChunk = 256 * 1024;

// One SHA-1, one SHA-256 and one MD5 fed with the same bytes. Only the digests the
// request gives an expected value for are computed: the others are never compared.
class MultiHash {
 public:
  explicit MultiHash(const Request& req) : req_(req) {
    if (!req.SHA1.empty()) sha1_.emplace(util::Digest::kSHA1);
    if (!req.SHA256.empty()) sha256_.emplace(util::Digest::kSHA256);
    if (!req.MD5.empty()) md5_.emplace(util::Digest::kMD5);
  }
  void Update(std::string_view data) {
    for (auto* h : {&sha1_, &sha256_, &md5_}) {
      if (*h) (*h)->Update(data);
    }
  }
  // The first mismatch, in the order SHA-1, SHA-256, MD5.
  Status Check() {
    struct Want {
      const std::string& expected;
      std::optional<util::Hasher>& hasher;
      const char* name;
    };
    for (Want w : {Want{req_.SHA1, sha1_, "SHA-1"}, Want{req_.SHA256, sha256_, "SHA-256"},
                   Want{req_.MD5, md5_, "MD5"}}) {
      if (w.expected.empty()) continue;
      if (!util::EqualFoldASCII(w.hasher->Hex(), w.expected)) {
        return Error::Wrap(fmt::format("{}：{} 校验失败", ErrChecksum.message(), w.name),
                           ErrChecksum);
      }
    }
    return Ok();
  }

 private:
  const Request& req_;
  std::optional<util::Hasher> sha1_, sha256_, md5_;
};

// Whether the file at Dest already is what the request asks for.
bool ExistingPasses(const Request& req, int64_t* size) {
  std::error_code ec;
  auto st = fs::status(req.Dest, ec);
  if (ec || !fs::is_regular_file(st)) return false;
  auto n = int64_t(fs::file_size(req.Dest, ec));
  if (ec || n <= 0 || n < req.MinSize || n > req.MaxSize) return false;
  *size = n;
  if (!req.hasHash()) return true;
  int fd = ::open(req.Dest.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  MultiHash hash(req);
  std::string buf(kChunk, '\0');
  bool ok = true;
  for (;;) {
    ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) ok = false;
    if (r <= 0) break;
    hash.Update(std::string_view(buf.data(), size_t(r)));
  }
  ::close(fd);
  return ok && hash.Check().ok();
}

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Errorf("write {}: {}", path, util::ErrnoText(errno));
    data.remove_prefix(size_t(w));
  }
  return Ok();
}

Error TooLarge(const Request& req) { return Errorf("文件过大（超过 {} 字节上限）", req.MaxSize); }

// One attempt on one URL; see fetch.h for what success means.
Status Attempt(std::stop_token stop, const Progress& progress, const Request& req, Client& client,
               const std::string& url) {
  const std::string part = req.Dest + ".part";
  int fd = -1;
  int64_t declared = -1;
  int64_t count = 0;
  MultiHash hash(req);
  std::optional<Error> open_error;
  BodySink sink{.on_head =
                    [&](const HttpResponse& head) {
                      if (head.status != 200) return false;
                      declared = head.content_length;
                      if (declared > req.MaxSize) {
                        open_error = TooLarge(req);
                        return false;
                      }
                      fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                      if (fd < 0) open_error = Errorf("open {}: {}", part, util::ErrnoText(errno));
                      return fd >= 0;
                    },
                .on_data = [&](std::string_view chunk) -> Status {
                  if (int64_t(chunk.size()) > req.MaxSize - count) return TooLarge(req);
                  if (Status st = WriteAll(fd, chunk, part); !st) return st;
                  hash.Update(chunk);
                  count += int64_t(chunk.size());
                  if (progress) progress(count, declared);
                  return Ok();
                }};
  HttpRequest http{.url = url, .idle_timeout = req.IdleLimit, .stop = stop};
  auto resp = client.Stream(http, sink);
  if (resp && resp->status != 200) return Errorf("HTTP {}", resp->status);
  if (open_error) return *open_error;

  // A body cut off after the head fails the attempt in every case: with a declared
  // length through the length message below, without one (chunked) on its own.
  const bool cut = !resp && fd >= 0 && resp.error().Is(internal::ErrBodyCut);
  std::optional<Error> err;
  if (!resp && !cut) err = resp.error();
  if (fd >= 0 && ::close(fd) != 0 && !err) {
    err = Errorf("close {}: {}", part, util::ErrnoText(errno));
  }
  if (!err && declared > 0 && declared != count) {
    err = Errorf("下载不完整 ({}/{} 字节)", count, declared);
  }
  if (!err && cut) err = Errorf("下载不完整（收到 {} 字节后连接断开）", count);
  if (!err && count < req.MinSize) err = Errorf("文件过小 ({} 字节)，疑似为错误页面", count);
  if (!err) {
    if (Status st = hash.Check(); !st) err = st.error();
  }
  std::error_code ec;
  if (err) {
    if (fd >= 0) fs::remove(part, ec);
    return *err;
  }
  fs::remove(req.Dest, ec);
  fs::rename(part, req.Dest, ec);
  if (ec) {
    Error e = Errorf("rename {} {}: {}", part, req.Dest, ec.message());
    fs::remove(part, ec);
    return e;
  }
  return Ok();
}

// Serialises Fetch calls for the same destination, so that two of them never write
// one part file at the same time. Waiting ends early when `stop` is triggered.
class DestLocks {
 public:
  bool Lock(const std::string& key, std::stop_token stop) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, stop, [&] { return !busy_.contains(key); })) return false;
    busy_.insert(key);
    return true;
  }
  void Unlock(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      busy_.erase(key);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::set<std::string> busy_;
};

DestLocks& Locks() {
  static DestLocks locks;
  return locks;
}

}  // namespace

Status Fetch(std::stop_token stop, const Progress& progress, Request req) {
  if (req.URLs.empty()) return Error("没有可用下载源");
  std::error_code ec;
  const std::string key = fs::absolute(req.Dest, ec).lexically_normal().string();
  if (!Locks().Lock(key, stop)) return ErrCanceled;
  struct Unlock {
    const std::string& key;
    ~Unlock() { Locks().Unlock(key); }
  } unlock{key};

  if (int64_t size = 0; ExistingPasses(req, &size)) {
    if (progress) progress(size, size);
    return Ok();
  }
  fs::path dir = fs::path(req.Dest).parent_path();
  if (!dir.empty()) {
    fs::create_directories(dir, ec);
    if (ec) return Errorf("mkdir {}: {}", dir.string(), ec.message());
  }
  std::shared_ptr<Client> client = req.Client ? req.Client : SharedClient();
  FailureLog log;
  constexpr int kRounds = 3;
  for (int round = 1; round <= kRounds; round++) {
    if (round > 1 && !util::SleepFor(stop, round * req.PauseUnit)) return log.StopError();
    for (size_t i = 0; i < req.URLs.size(); i++) {
      const std::string& url = req.URLs[i];
      Status st = Attempt(stop, progress, req, *client, url);
      if (st) return Ok();
      if (stop.stop_requested()) return log.StopError();
      log.Add(url, st.error());
      const bool last = round == kRounds && i + 1 == req.URLs.size();
      if (!last && req.OnRetry) req.OnRetry(ShortURL(url), st.error());
    }
  }
  return log.Collected();
}

Result<std::string> FetchBytes(std::stop_token stop, const std::vector<std::string>& urls,
                               const BytesOptions& options) {
  if (urls.empty()) return Error("没有可用下载源");
  std::shared_ptr<Client> client = options.client ? options.client : SharedClient();
  std::optional<Error> last;
  for (int pass = 0; pass < 2; pass++) {
    for (const std::string& url : urls) {
      HttpRequest http{
          .url = url,
          .headers = {{"Accept", "application/json, text/html;q=0.9, */*;q=0.8"}},
          .timeout = options.read_limit,
          .max_body = options.max_size,
          .stop = stop,
      };
      auto r = client->Do(http);
      if (r && r->status == 200) return std::move(r->body);
      Error err = r ? Errorf("HTTP {}", r->status) : r.error();
      if (stop.stop_requested()) return ErrCanceled;
      last = internal::WrapReasonFirst(ShortURL(url) + ": ", err);
    }
  }
  return *last;
}

Result<Json> FetchJSON(std::stop_token stop, const std::vector<std::string>& urls,
                       const BytesOptions& options) {
  auto body = FetchBytes(stop, urls, options);
  if (!body) return body.error();
  return util::ParseJSON(*body);
}

std::vector<std::string> GHMirrors(const std::string& url) {
  return {std::string(kGHProxy1) + url, std::string(kGHProxy2) + url, url};
}

}  // namespace th::dl
