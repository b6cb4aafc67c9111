// The multipart form reader and the media-type reader behind uploads.
//
// Invariants: the parts found and the verdict do not depend on how the body is cut into
// pieces; a sink sees Begin, Data, End in order; no more bytes are handed over than the
// body holds; a client's file name never keeps a folder part.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

#include "fuzz_check.h"
#include "web/multipart.h"

namespace {

using namespace th::web;

struct Recorder : PartSink {
  th::Status Begin(const PartHeader& h) override {
    FUZZ_CHECK(!open, "Begin inside a part");
    FUZZ_CHECK(h.fileName.find_first_of("/\\") == std::string::npos, "folder in a file name");
    open = true;
    parts.push_back(h.name + "\n" + h.fileName + "\n");
    return th::Ok();
  }
  th::Status Data(std::string_view b) override {
    FUZZ_CHECK(open, "Data outside a part");
    parts.back().append(b);
    bytes += b.size();
    return th::Ok();
  }
  th::Status End() override {
    FUZZ_CHECK(open, "End outside a part");
    open = false;
    return th::Ok();
  }
  bool open = false;
  size_t bytes = 0;
  std::vector<std::string> parts;
};

struct Outcome {
  std::vector<std::string> parts;
  std::string error;
  bool done;
};

Outcome Read(const std::string& boundary, const std::string& body, size_t cut,
             MultipartLimits limits) {
  Recorder rec;
  MultipartParser p(boundary, rec, limits);
  th::Status s = th::Ok();
  for (size_t i = 0; s && i < body.size(); i += cut) {
    s = p.Feed(std::string_view(body).substr(i, cut));
  }
  if (s) s = p.Finish();
  FUZZ_CHECK(rec.bytes <= body.size(), "more bytes handed over than sent");
  return Outcome{rec.parts, s ? "" : s.error().message(), p.done()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string type = in.ConsumeRandomLengthString(200);
  const size_t cut = in.ConsumeIntegralInRange<size_t>(1, 64);
  MultipartLimits limits;
  limits.header_bytes = in.ConsumeIntegralInRange<size_t>(0, 512);
  limits.parts = in.ConsumeIntegralInRange<int>(0, 16);
  const std::string body = in.ConsumeRemainingBytesAsString();

  std::string media;
  std::map<std::string, std::string, std::less<>> params;
  (void)ParseMediaType(type, &media, &params);
  (void)ClientBaseName(type);
  th::Result<std::string> boundary = FormBoundary(type);
  const std::string b = boundary ? *boundary : "XyZ";
  Outcome whole = Read(b, body, body.size() + 1, limits);
  Outcome pieces = Read(b, body, cut, limits);
  FUZZ_CHECK(whole.parts == pieces.parts, "the parts depend on how the bytes arrive");
  FUZZ_CHECK(whole.error == pieces.error, "the verdict depends on how the bytes arrive");
  FUZZ_CHECK(whole.done == pieces.done, "the end depends on how the bytes arrive");
  return 0;
}
