// The embedded interface as HTTP routes, and the user's background pictures.
//
// FileServer serves a tree of embedded files at the root of the URL space ("/" answers
// index.html); PageCaching and Revalidate wrap it with the caching of the routes "GET /"
// and "GET /fonts/": the document itself is never stored by clients, every other file
// carries a strong tag taken from its bytes and is revalidated at every use, so that a
// reload costs one small 304 per file and a new build takes effect at the next load.
// BGImages serves the pictures of one folder, by name only. All handlers keep no state
// between requests and may run on any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/router.h"

namespace th::util {
class EmbeddedTree;
}

namespace th::web {

struct Response;

// The Content-Type of an interface file by its extension ("text/css; charset=utf-8",
// "font/woff2", ...); "application/octet-stream" for an unknown one.
std::string_view ContentTypeFor(std::string_view path);

// Serves the tree: a decoded, cleaned request path that names a file answers it with
// its content type, byte ranges and the conditional requests; "/" answers index.html;
// anything else (folders included) is the plain 404 "404 page not found". Every file is
// sent with "X-Frame-Options: DENY" and "Content-Security-Policy: frame-ancestors
// 'none'": no page may put the interface in a frame. A file that the tree also holds
// compressed ("<path>.br", "<path>.gz") is answered with "Vary: Accept-Encoding", and
// a request whose Accept-Encoding takes one of those codings (the one it weighs
// highest; brotli on a tie) gets that form with its Content-Encoding, and, when the
// caching wrapper gave the file a tag, the tag of the compressed form instead. The tree
// must outlive the handler.
Handler FileServer(const util::EmbeddedTree& tree);

// The plain 404 "404 page not found" of every missing file or picture.
void PlainNotFound(Response& res);

// The caching of the interface's own files outside fonts/: the document (index.html, at
// "/" or its own path) and a path that names no file get "Cache-Control: no-store";
// every other file of the tree gets its tag (as Revalidate's) as the ETag and
// "no-cache". The tags are taken once, now. Then runs the handler.
Handler PageCaching(const util::EmbeddedTree& tree, Handler next);

// Takes the tag of every file under fonts/ of the tree once, now: a double quote, the
// first 16 bytes of its SHA-256 (as the build computed it) in lower-case hex, a double
// quote. A request for a path with a tag gets that ETag and "Cache-Control: no-cache";
// any other path gets "no-store". Then runs the handler.
Handler Revalidate(const util::EmbeddedTree& tree, Handler next);

// The content type of a background picture by its file name (bgImageTypes: .png, .jpg,
// .jpeg, .webp, .gif, .avif, .bmp, compared without case); nothing for any other name.
std::optional<std::string_view> BGImageType(std::string_view name);

// GET /bg/{name}: the picture <folder>/<name>, where name is reduced to its last path
// element ("/" and "\" both separate, a drive prefix is dropped). Only a regular file
// that is no symbolic link and has a picture extension is served, with its type,
// "Cache-Control: max-age=3600", Last-Modified and byte ranges; every refusal is the
// same plain 404.
Handler BGImages(std::string folder);

// The names of the pictures in that folder, sorted; empty when it is missing.
std::vector<std::string> BGImageNames(const std::string& folder);

}  // namespace th::web
