// Reading a multipart/form-data request body as it arrives, piece by piece, without
// ever holding more than one part's header block and a boundary's length of it.
//
// The parser is fed the body in pieces of any size and tells a sink where each part
// begins (its field name and file name), hands over the part's bytes as they come and
// tells where the part ends. Where the parts go (memory, temporary files) is the sink's
// business (web/upload.h). Every input is bounded: a part's header block, the number of
// parts and the padding after a boundary; nothing a client sends can make it fail other
// than with an error value. One parser belongs to one request's thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "util/result.h"

namespace th::web {

// One part as its headers describe it.
struct PartHeader {
  // The form field's name ("" when the part has no usable form-data disposition; such a
  // part belongs to no field).
  std::string name;
  // The client's file name without any folder part ("" for a plain value field, also
  // when the file name was sent empty).
  std::string fileName;
};

// Where the parser delivers the parts. An error from any call ends the parse with it.
class PartSink {
 public:
  virtual ~PartSink() = default;
  virtual Status Begin(const PartHeader& header) = 0;
  virtual Status Data(std::string_view bytes) = 0;
  virtual Status End() = 0;
};

struct MultipartLimits {
  // The header block of one part, in bytes.
  size_t header_bytes = 16 * 1024;
  // Parts in one body.
  int parts = 1000;
};

// The boundary of a "multipart/form-data" Content-Type value. Fails for another type
// ("请求的内容不是 multipart/form-data 表单") or a missing or unusable boundary.
Result<std::string> FormBoundary(std::string_view content_type);

// A media type or disposition value ("form-data; name=\"a\"; filename=\"b\""): the type
// in lower case and the parameters (names in lower case, quoted values unquoted, a
// "name*=UTF-8''..." value percent-decoded under "name"). False when the text is not of
// that form or names a parameter twice.
bool ParseMediaType(std::string_view text, std::string* type,
                    std::map<std::string, std::string, std::less<>>* params);

// The last element of a client's file name (after the last '/' or '\'); "" when nothing
// is left.
std::string ClientBaseName(std::string_view name);

class MultipartParser {
 public:
  MultipartParser(std::string boundary, PartSink& sink, MultipartLimits limits = {});

  // The next piece of the body. Fails for a body that is not a well-formed form, over a
  // limit, or with the sink's error; once it failed it fails again.
  Status Feed(std::string_view bytes);
  // The body ended: fails unless the closing boundary was seen.
  Status Finish();
  // Whether the closing boundary was seen (what follows it is ignored).
  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kPreamble, kHeaders, kData, kDone, kFailed };

  Status Run();
  Status Fail(Error e);
  // After a delimiter at buf_[at]: 1 a boundary line (consumed through its line end,
  // or the closing mark), 0 more bytes needed, -1 no boundary (the bytes are content).
  Result<int> AfterDelimiter(size_t at);
  Status ReadHeaders();

  const std::string delimiter_;  // "\r\n--" + boundary
  PartSink& sink_;
  const MultipartLimits limits_;
  State state_ = State::kPreamble;
  std::string buf_;  // received and not yet consumed
  bool closing_ = false;  // the delimiter just matched is the closing one
  int parts_ = 0;
  Error failure_;
};

}  // namespace th::web
