// The record of a running program (data/running.json) as a second start reads it.
//
// Invariants: a record read names a positive process id and a port in 1..65535, and
// reads back the same after writing.
#include <string>

#include "app/run_lock.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace th;
  auto p = app::DecodeRunRecord(fuzz::AsText(data, size));
  if (!p) return 0;
  FUZZ_CHECK(p->pid > 0 && p->port > 0 && p->port <= 65535, "a usable process and port");
  auto back = app::DecodeRunRecord(app::EncodeRunRecord(p->pid, p->port, p->opens_page));
  FUZZ_CHECK(
      back && back->pid == p->pid && back->port == p->port && back->opens_page == p->opens_page,
      "reads back the same");
  return 0;
}
