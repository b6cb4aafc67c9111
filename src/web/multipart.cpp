/*
 * Parses media-type texts and streams a multipart/form-data body into a PartSink. FormBoundary
 * takes the boundary from a Content-Type. MultipartParser accepts bytes through Feed in any
 * chunking and keeps in buf_ only the bytes it cannot yet decide on. It moves from the preamble to
 * each part's headers and data, calling the sink's Begin, then Data any number of times, then End
 * for each part. Finish must follow the last byte: a body without its closing boundary fails
 * there. After a failure, every later Feed or Finish returns the same error.
 */
#include "web/multipart.h"

#include <vector>

#include "util/text.h"
#include "web/router.h"

namespace th::web {

namespace {

// Blanks allowed after a boundary before its line end.
constexpr size_t kMaxPadding = 64;

// The separator characters; a token is any printable ASCII byte above the space that is not one of
// them.
bool IsSpecial(char c) { return std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos; }

bool IsTokenChar(char c) { return c > ' ' && c < 0x7f && !IsSpecial(c); }

void SkipBlanks(std::string_view s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t')) ++*i;
}

// May return an empty view; *i stops at the first byte that is not a token character.
std::string_view Token(std::string_view s, size_t* i) {
  size_t start = *i;
  while (*i < s.size() && IsTokenChar(s[*i])) ++*i;
  return s.substr(start, *i - start);
}

// A quoted string starting at s[*i] == '"'; false when it does not end.
bool Quoted(std::string_view s, size_t* i, std::string* out) {
  // Starts just past the opening quote, which s[*i] points at.
  for (++*i; *i < s.size(); ++*i) {
    char c = s[*i];
    if (c == '"') {
      ++*i;
      return true;
    }
    // A backslash quotes only a special character: a Windows path keeps its own.
    if (c == '\\' && *i + 1 < s.size() && IsSpecial(s[*i + 1])) c = s[++*i];
    out->push_back(c);
  }
  return false;
}

// "UTF-8''percent-encoded" (an extended parameter value); false for other charsets.
bool DecodeExtended(std::string_view v, std::string* out) {
  // The form is charset'language'value; the language between the quotes is ignored, e.g.
  // "utf-8'en'a%20b" gives "a b".
  size_t first = v.find('\'');
  if (first == std::string_view::npos) return false;
  size_t second = v.find('\'', first + 1);
  if (second == std::string_view::npos) return false;
  std::string charset = util::ToLowerASCII(v.substr(0, first));
  // The charset is compared lowercased, so "UTF-8" is accepted.
  if (charset != "utf-8" && charset != "us-ascii") return false;
  *out = PercentDecode(v.substr(second + 1));
  return true;
}

}  // namespace

// The type and the parameter names are lowercased and the values are kept as sent: "Text/Plain;
// Charset=UTF-8" gives "text/plain" with charset "UTF-8".
bool ParseMediaType(std::string_view text, std::string* type,
                    std::map<std::string, std::string, std::less<>>* params) {
  size_t i = 0;
  SkipBlanks(text, &i);
  std::string_view main = Token(text, &i);
  if (main.empty()) return false;
  // A type without a subtype is also accepted, as a Content-Disposition of "form-data" needs.
  if (i < text.size() && text[i] == '/') {
    ++i;
    std::string_view sub = Token(text, &i);
    if (sub.empty()) return false;
    *type = util::ToLowerASCII(main) + "/" + util::ToLowerASCII(sub);
  } else {
    *type = util::ToLowerASCII(main);
  }
  params->clear();
  std::map<std::string, std::string, std::less<>> extended;
  while (true) {
    SkipBlanks(text, &i);
    if (i == text.size()) break;
    // Anything but ';' after a value makes the whole text invalid.
    if (text[i] != ';') return false;
    ++i;
    SkipBlanks(text, &i);
    if (i == text.size()) break;  // a trailing ';' is tolerated
    std::string key = util::ToLowerASCII(Token(text, &i));
    SkipBlanks(text, &i);
    if (key.empty() || i == text.size() || text[i] != '=') return false;
    ++i;
    SkipBlanks(text, &i);
    std::string value;
    if (i < text.size() && text[i] == '"') {
      if (!Quoted(text, &i, &value)) return false;
    } else {
      value = std::string(Token(text, &i));
      // An unquoted value must not be empty; a quoted "" may be.
      if (value.empty()) return false;
    }
    auto& target = key.ends_with('*') ? extended : *params;
    // A parameter name given twice makes the whole text invalid.
    if (!target.emplace(key, std::move(value)).second) return false;
  }
  // "name*" (the encoded form) wins over "name" when it can be read.
  for (const auto& [key, raw] : extended) {
    std::string decoded;
    // "filename*" is stored as "filename"; an extended value in another charset is dropped and
    // leaves the plain one.
    if (DecodeExtended(raw, &decoded)) (*params)[key.substr(0, key.size() - 1)] = decoded;
  }
  return true;
}

Result<std::string> FormBoundary(std::string_view content_type) {
  std::string type;
  std::map<std::string, std::string, std::less<>> params;
  if (!ParseMediaType(content_type, &type, &params) || type != "multipart/form-data") {
    return Error("请求的内容不是 multipart/form-data 表单");
  }
  auto it = params.find("boundary");
  if (it == params.end() || it->second.empty()) return Error("表单缺少分隔标记（boundary）");
  const std::string& b = it->second;
  // More than 70 characters or a line break is refused.
  if (b.size() > 70 || b.find_first_of("\r\n") != std::string::npos) {
    return Error("表单的分隔标记（boundary）不合规");
  }
  return b;
}

// Trailing slashes are dropped first, then everything up to the last '/' or '\\': "C:\\x\\a.zip"
// gives "a.zip", "dir/" gives "dir", "/" gives "".
std::string ClientBaseName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  size_t cut = name.find_last_of("/\\");
  if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
  return std::string(name);
}

// The delimiter includes the line end before "--", so a boundary text inside a line never matches.
MultipartParser::MultipartParser(std::string boundary, PartSink& sink, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary), sink_(sink), limits_(limits) {
  // The body's first boundary has no line end before it: one is assumed.
  buf_ = "\r\n";
}

Status MultipartParser::Fail(Error e) {
  state_ = State::kFailed;
  failure_ = e;
  // The buffer is not needed once failed; failure_ answers every later call.
  buf_.clear();
  return e;
}

Status MultipartParser::Feed(std::string_view bytes) {
  if (state_ == State::kFailed) return failure_;
  if (state_ == State::kDone) return Ok();
  buf_.append(bytes);
  return Run();
}

Status MultipartParser::Finish() {
  if (state_ == State::kFailed) return failure_;
  if (state_ == State::kDone) return Ok();
  return Fail(Error("表单没有收完整（缺少结束标记）"));
}

// Looks past a delimiter at buf_[at]: 0 means more bytes are needed, -1 means the match is
// content, and 1 means the boundary line was consumed, with closing_ telling whether it was the
// last one.
Result<int> MultipartParser::AfterDelimiter(size_t at) {
  size_t i = at + delimiter_.size();
  if (i >= buf_.size()) return 0;
  const char c = buf_[i];
  if (c == '-') {
    if (i + 1 >= buf_.size()) return 0;
    // "--" marks the closing boundary; whatever follows it is never examined.
    if (buf_[i + 1] != '-') return -1;
    closing_ = true;
    buf_.erase(0, i + 2);
    return 1;
  }
  // Any other byte right after means the match is only the start of longer content, such as
  // "--abcX".
  if (c != ' ' && c != '\t' && c != '\r') return -1;
  size_t end = i;
  while (end < buf_.size() && (buf_[end] == ' ' || buf_[end] == '\t')) ++end;
  if (end - i > kMaxPadding) return Error("表单的分隔行太长");
  if (end + 1 >= buf_.size()) return 0;
  // Padding must end in CR LF; other bytes after the boundary are an error, not content.
  if (buf_[end] != '\r' || buf_[end + 1] != '\n') return Error("表单的分隔行后面有多余内容");
  closing_ = false;
  buf_.erase(0, end + 2);
  return 1;
}

Status MultipartParser::Run() {
  while (true) {
    switch (state_) {
      case State::kDone:
      case State::kFailed:
        return Ok();
      case State::kPreamble:
      case State::kData: {
        const bool data = state_ == State::kData;
        size_t from = 0;
        size_t at = std::string::npos;
        int verdict = 0;
        // Each search starts at `from`, which moves past a false match.
        while ((at = buf_.find(delimiter_, from)) != std::string::npos) {
          // The content before the delimiter may go now.
          if (data && at > 0) {
            if (Status s = sink_.Data(std::string_view(buf_).substr(0, at)); !s) return Fail(s.error());
          }
          // Bytes before the delimiter were either given to the sink or, in the preamble, dropped.
          buf_.erase(0, at);
          Result<int> after = AfterDelimiter(0);
          if (!after) return Fail(after.error());
          verdict = *after;
          if (verdict != -1) break;
          // Skipping one byte lets the search find the next delimiter rather than the same false
          // one.
          from = 1;  // not a boundary: those bytes are content
        }
        if (at == std::string::npos || verdict == 0) {
          // Everything but a possible start of the delimiter may go.
          size_t keep = at != std::string::npos ? buf_.size()
                                                : std::min(buf_.size(), delimiter_.size() - 1);
          size_t give = buf_.size() - keep;
          // In the preamble these bytes are discarded.
          if (data && give > 0) {
            if (Status s = sink_.Data(std::string_view(buf_).substr(0, give)); !s) return Fail(s.error());
          }
          buf_.erase(0, give);
          return Ok();
        }
        if (data) {
          if (Status s = sink_.End(); !s) return Fail(s.error());
        }
        state_ = closing_ ? State::kDone : State::kHeaders;
        // The epilogue after the closing boundary is dropped, and later feeds do nothing.
        if (closing_) buf_.clear();
        break;
      }
      case State::kHeaders:
        if (Status s = ReadHeaders(); !s) return Fail(s.error());
        if (state_ == State::kHeaders) return Ok();  // more bytes needed
        break;
    }
  }
}

Status MultipartParser::ReadHeaders() {
  // A buffer that starts with CR LF means the part has no header lines at all.
  size_t end = buf_.starts_with("\r\n") ? 0 : buf_.find("\r\n\r\n");
  if (end == std::string::npos) {
    // Up to three bytes may be the start of the blank line that ends the block.
    if (buf_.size() > limits_.header_bytes + 3) return Error("表单某一部分的头太长");
    return Ok();
  }
  if (end > limits_.header_bytes) return Error("表单某一部分的头太长");
  // Parts are counted as each header block completes, before the sink hears of them.
  if (++parts_ > limits_.parts) return Error("表单的部分太多");
  std::string_view block = std::string_view(buf_).substr(0, end);
  if (block.find('\0') != std::string_view::npos) return Error("表单某一部分的头格式不对");
  std::vector<std::pair<std::string, std::string>> fields;
  for (std::string_view line : util::Split(block, "\r\n")) {
    if (line.empty()) continue;
    if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
      // A line that starts with a blank continues the previous field and is joined to it with a
      // space.
      fields.back().second += " " + std::string(util::TrimSpace(line));  // folded line
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Error("表单某一部分的头格式不对");
    fields.emplace_back(std::string(line.substr(0, colon)),
                        std::string(util::TrimSpace(line.substr(colon + 1))));
  }
  PartHeader header;
  for (const auto& [key, value] : fields) {
    if (!util::EqualFoldASCII(key, "Content-Disposition")) continue;
    std::string type;
    std::map<std::string, std::string, std::less<>> params;
    // The name and file name are taken only from a well-formed form-data disposition; any other
    // leaves both empty.
    if (ParseMediaType(value, &type, &params) && type == "form-data") {
      if (auto it = params.find("name"); it != params.end()) header.name = it->second;
      if (auto it = params.find("filename"); it != params.end()) {
        header.fileName = ClientBaseName(it->second);
      }
    }
    break;  // the first disposition counts
  }
  // Removes the block and its blank line; an empty block leaves only its CR LF to remove.
  buf_.erase(0, end == 0 ? 2 : end + 4);
  // An error from Begin is passed back, and Run then marks the parser failed.
  if (Status s = sink_.Begin(header); !s) return s;
  state_ = State::kData;
  return Ok();
}

}  // namespace th::web
