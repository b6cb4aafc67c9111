// Token counts as the two protocols report them, read into `Usage`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/records.h"

namespace th::ai {

// ⌈n/3⌉ for n above 0, else 0: the byte-length estimate of a token count.
inline int64_t ceilThird(int64_t n) { return n > 0 ? (n + 2) / 3 : 0; }

// The OpenAI-style usage object with its provider variants. Absent counts are empty.
struct oaiUsage {
  std::optional<int64_t> prompt_tokens, completion_tokens;
  std::optional<int64_t> cached_tokens;                // inside prompt_tokens_details
  std::optional<int64_t> cache_creation_input_tokens;  // inside prompt_tokens_details
  std::optional<int64_t> reasoning_tokens;             // inside completion_tokens_details
  std::optional<int64_t> prompt_cache_hit_tokens, prompt_cache_miss_tokens;
  std::optional<int64_t> top_cached_tokens;  // a top-level cached_tokens
};
// Reads a usage object leniently; false when it does not read.
bool readOaiUsage(std::string_view raw, oaiUsage* out);
Usage normOpenAI(const oaiUsage& u);

struct claudeIteration {
  std::string type, model;
  int64_t input_tokens = 0, output_tokens = 0;
  int64_t cache_creation_input_tokens = 0, cache_read_input_tokens = 0;
};
struct claudeUsage {
  std::optional<int64_t> input_tokens, output_tokens;
  std::optional<int64_t> cache_creation_input_tokens, cache_read_input_tokens;
  // output_tokens_details: present (with its thinking_tokens, 0 when absent) or not.
  std::optional<int64_t> thinking_tokens;
  std::vector<claudeIteration> iterations;
};
bool readClaudeUsage(std::string_view raw, claudeUsage* out);
// Every member present in `newer` replaces the kept one; iterations only when the new
// list is not empty.
void mergeClaudeUsage(claudeUsage* kept, const claudeUsage& newer);
// The counts, and one Attempt per iteration into `attempts` (may be null).
Usage normClaude(const claudeUsage& u, std::vector<Attempt>* attempts);

}  // namespace th::ai
