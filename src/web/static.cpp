#include "web/static.h"

#include <algorithm>
#include <map>

#include "util/crypto.h"
#include "util/embed.h"
#include "util/files.h"
#include "util/text.h"
#include "web/content.h"
#include "web/exchange.h"
#include "web/http.h"

namespace th::web {

void PlainNotFound(Response& res) {
  // Headers already set stay (the routes' caching rule).
  res.file.reset();
  res.status = 404;
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetContent("404 page not found\n", "text/plain; charset=utf-8");
}

std::string_view ContentTypeFor(std::string_view path) {
  static const std::map<std::string, std::string_view, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
  };
  size_t dot = path.rfind('.');
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) {
    return "application/octet-stream";
  }
  auto it = kTypes.find(util::ToLowerASCII(path.substr(dot)));
  return it == kTypes.end() ? std::string_view("application/octet-stream") : it->second;
}

namespace {

// The compressed forms the build may keep beside a file, most compact first.
struct Packed {
  std::string_view coding, suffix;
};
constexpr Packed kPacked[] = {{"br", ".br"}, {"gzip", ".gz"}};

// A file's strong validator: the first half of its SHA-256, which the build computed
// (hashing the files at start, or at the first request, would cost megabytes of reading).
std::string FileTag(const util::EmbeddedFile& f) {
  std::string digest = f.sha256.empty() ? util::Sha256Hex(f.data) : std::string(f.sha256);
  return "\"" + digest.substr(0, 32) + "\"";
}

}  // namespace

Handler FileServer(const util::EmbeddedTree& tree) {
  return [&tree](Exchange& ex) {
    std::string decoded = PercentDecode(ex.RawPath());
    // Rooted, so that ".." never climbs above the tree.
    std::string path = util::CleanPath("/" + decoded).substr(1);
    if (path.empty()) path = "index.html";
    const util::EmbeddedFile* file = decoded.ends_with('/') && decoded != "/"
                                         ? nullptr  // a folder path; no listings are given
                                         : tree.Find(path);
    if (file == nullptr) return PlainNotFound(ex.res);
    // No other site may show the page in a frame of its own and lure clicks onto it.
    ex.res.SetHeader("X-Frame-Options", "DENY");
    ex.res.SetHeader("Content-Security-Policy", "frame-ancestors 'none'");
    // A compressed form goes to a browser that accepts its coding, the one it prefers
    // (the most compact on a tie), with a tag of its own in place of the plain file's.
    const std::string accepted = util::Join(ex.req.HeaderValues("Accept-Encoding"), ",");
    const util::EmbeddedFile* packed = nullptr;
    std::string_view coding;
    int best = 0;
    for (const Packed& p : kPacked) {
      const util::EmbeddedFile* f = tree.Find(path + std::string(p.suffix));
      if (f == nullptr) continue;
      ex.res.SetHeader("Vary", "Accept-Encoding");
      if (int q = AcceptEncodingQuality(accepted, p.coding); q > best) {
        best = q;
        packed = f;
        coding = p.coding;
      }
    }
    if (packed != nullptr) {
      file = packed;
      ex.res.SetHeader("Content-Encoding", std::string(coding));
      if (!ex.res.Header("ETag").empty()) ex.res.SetHeader("ETag", FileTag(*packed));
    }
    Content c;
    c.type = ContentTypeFor(path);
    c.size = file->data.size();
    // The embedded bytes live as long as the program: each reply refers to them, so that
    // replies that their clients never read hold no copy each.
    c.fill = [file](Response& res, uint64_t offset, uint64_t length) -> Status {
      res.body.clear();
      res.shared_body = file->data.substr(offset, length);
      return {};
    };
    ServeContent(ex, c);
  };
}

namespace {

using Tags = std::map<std::string, std::string, std::less<>>;

// Gives a request for a path of `tags` its ETag and "no-cache", any other "no-store",
// then runs the handler.
Handler Tagged(Tags tags, Handler next) {
  return [tags = std::move(tags), next = std::move(next)](Exchange& ex) {
    auto it = tags.find(PercentDecode(ex.RawPath()));
    if (it != tags.end()) {
      ex.res.SetHeader("ETag", it->second);
      ex.res.SetHeader("Cache-Control", "no-cache");
    } else {
      ex.res.SetHeader("Cache-Control", "no-store");
    }
    next(ex);
  };
}

}  // namespace

Handler PageCaching(const util::EmbeddedTree& tree, Handler next) {
  Tags tags;
  for (const util::EmbeddedFile* f : tree.Files()) {
    if (f->path == "index.html" || f->path.starts_with("fonts/")) continue;
    tags["/" + std::string(f->path)] = FileTag(*f);
  }
  return Tagged(std::move(tags), std::move(next));
}

Handler Revalidate(const util::EmbeddedTree& tree, Handler next) {
  Tags tags;
  for (const util::EmbeddedFile* f : tree.Below("fonts")) {
    tags["/" + std::string(f->path)] = FileTag(*f);
  }
  return Tagged(std::move(tags), std::move(next));
}

}  // namespace th::web
