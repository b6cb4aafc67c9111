/*
 * Reads the two protocols' usage objects from raw JSON into optional counts and turns them into
 * Usage totals. Both readers treat a null or absent member as empty, but any member of the wrong
 * type fails the whole read and leaves the output untouched. mergeClaudeUsage folds a later report
 * into an earlier one member by member. normOpenAI and normClaude then work out the input, output,
 * cache and reasoning numbers from whichever variant of the counts is present.
 */
#include "ai/usage.h"

#include <algorithm>

#include "ai/rawjson.h"

namespace th::ai {

namespace {

// Reads an optional count: absent or null leaves it empty.
bool ReadOpt(std::string_view v, std::optional<int64_t>* out) {
  // An absent value is taken as null too, so both leave *out empty and succeed.
  if (rawjson::IsNull(v)) return true;
  int64_t n = 0;
  if (!rawjson::ReadInt(v, &n)) return false;
  *out = n;
  return true;
}

// A detail object may be missing or null; any other type fails the read.
bool ReadObjectOrNull(std::string_view v) { return rawjson::IsNull(v) || rawjson::IsObject(v); }

}  // namespace

bool readOaiUsage(std::string_view raw, oaiUsage* out) {
  if (!rawjson::IsObject(raw)) return false;
  rawjson::Object o(raw);
  oaiUsage u;
  std::string_view ptd = o.Get("prompt_tokens_details");
  std::string_view ctd = o.Get("completion_tokens_details");
  if (!ReadObjectOrNull(ptd) || !ReadObjectOrNull(ctd)) return false;
  rawjson::Object p(ptd), c(ctd);
  // The && chain stops at the first count that does not read.
  bool ok = ReadOpt(o.Get("prompt_tokens"), &u.prompt_tokens) &&
            ReadOpt(o.Get("completion_tokens"), &u.completion_tokens) &&
            ReadOpt(p.Get("cached_tokens"), &u.cached_tokens) &&
            ReadOpt(p.Get("cache_creation_input_tokens"), &u.cache_creation_input_tokens) &&
            ReadOpt(c.Get("reasoning_tokens"), &u.reasoning_tokens) &&
            ReadOpt(o.Get("prompt_cache_hit_tokens"), &u.prompt_cache_hit_tokens) &&
            ReadOpt(o.Get("prompt_cache_miss_tokens"), &u.prompt_cache_miss_tokens) &&
            ReadOpt(o.Get("cached_tokens"), &u.top_cached_tokens);
  if (!ok) return false;
  *out = u;
  return true;
}

Usage normOpenAI(const oaiUsage& u) {
  Usage n;
  n.CacheWrite = u.cache_creation_input_tokens.value_or(0);
  // The larger of the nested and top-level cached counts is used, not their sum, e.g. 30 and 50
  // give 50.
  n.CacheRead = std::max(u.cached_tokens.value_or(0), u.top_cached_tokens.value_or(0));
  if (u.prompt_cache_hit_tokens) n.CacheRead = std::max(n.CacheRead, *u.prompt_cache_hit_tokens);
  // When reported, the miss count is taken directly as the uncached input.
  if (u.prompt_cache_miss_tokens) {
    n.Input = *u.prompt_cache_miss_tokens;
  } else {
    // Otherwise input is prompt minus cache read minus cache write, e.g. 1000 − 600 − 100 = 300.
    n.Input = u.prompt_tokens.value_or(0) - n.CacheRead - n.CacheWrite;
    // Only a negative result is changed, to 0.
    if (n.Input < 1) n.Input = 0;
  }
  n.Output = u.completion_tokens.value_or(0);
  n.Reasoning = u.reasoning_tokens.value_or(0);
  return n;
}

bool readClaudeUsage(std::string_view raw, claudeUsage* out) {
  if (!rawjson::IsObject(raw)) return false;
  rawjson::Object o(raw);
  claudeUsage u;
  std::string_view otd = o.Get("output_tokens_details");
  if (!ReadObjectOrNull(otd)) return false;
  bool ok = ReadOpt(o.Get("input_tokens"), &u.input_tokens) &&
            ReadOpt(o.Get("output_tokens"), &u.output_tokens) &&
            ReadOpt(o.Get("cache_creation_input_tokens"), &u.cache_creation_input_tokens) &&
            ReadOpt(o.Get("cache_read_input_tokens"), &u.cache_read_input_tokens);
  if (!ok) return false;
  if (rawjson::IsObject(otd)) {
    int64_t t = 0;
    // When the details object is present, a thinking_tokens value ReadInt rejects fails the whole
    // read; the value is kept even if it is 0.
    if (!rawjson::ReadInt(rawjson::Object(otd).Get("thinking_tokens"), &t)) return false;
    u.thinking_tokens = t;
  }
  std::string_view its = o.Get("iterations");
  if (!rawjson::IsNull(its) && !rawjson::IsArray(its)) return false;
  for (std::string_view e : rawjson::Elements(its)) {
    if (rawjson::IsNull(e)) {
      // A null entry becomes an all-zero iteration with empty type and model, so entry positions
      // are kept.
      u.iterations.emplace_back();
      continue;
    }
    if (!rawjson::IsObject(e)) return false;
    rawjson::Object it(e);
    claudeIteration c;
    // Every field of an iteration must read; one bad field fails the whole usage.
    if (!rawjson::ReadString(it.Get("type"), &c.type) ||
        !rawjson::ReadString(it.Get("model"), &c.model) ||
        !rawjson::ReadInt(it.Get("input_tokens"), &c.input_tokens) ||
        !rawjson::ReadInt(it.Get("output_tokens"), &c.output_tokens) ||
        !rawjson::ReadInt(it.Get("cache_creation_input_tokens"), &c.cache_creation_input_tokens) ||
        !rawjson::ReadInt(it.Get("cache_read_input_tokens"), &c.cache_read_input_tokens)) {
      return false;
    }
    u.iterations.push_back(std::move(c));
  }
  *out = std::move(u);
  return true;
}

void mergeClaudeUsage(claudeUsage* kept, const claudeUsage& newer) {
  // Merging is member by member, e.g. kept {input 100} merged with newer {output 40} holds both.
  if (newer.input_tokens) kept->input_tokens = newer.input_tokens;
  if (newer.output_tokens) kept->output_tokens = newer.output_tokens;
  if (newer.cache_creation_input_tokens) {
    kept->cache_creation_input_tokens = newer.cache_creation_input_tokens;
  }
  if (newer.cache_read_input_tokens) kept->cache_read_input_tokens = newer.cache_read_input_tokens;
  if (newer.thinking_tokens) kept->thinking_tokens = newer.thinking_tokens;
  // An empty newer list does not erase the kept iterations.
  if (!newer.iterations.empty()) kept->iterations = newer.iterations;
}

Usage normClaude(const claudeUsage& u, std::vector<Attempt>* attempts) {
  Usage n;
  // When iterations exist, they alone give the totals; the top-level counts and thinking tokens
  // are ignored, so Reasoning stays 0.
  if (!u.iterations.empty()) {
    for (const claudeIteration& it : u.iterations) {
      Usage a{.Input = it.input_tokens,
              .Output = it.output_tokens,
              .CacheRead = it.cache_read_input_tokens,
              .CacheWrite = it.cache_creation_input_tokens};
      n.Input += a.Input;
      n.Output += a.Output;
      n.CacheRead += a.CacheRead;
      n.CacheWrite += a.CacheWrite;
      if (attempts != nullptr) {
        attempts->push_back(
            Attempt{.Model = it.model, .Fallback = it.type == "fallback_message", .Usage = a});
      }
    }
    return n;
  }
  n.Input = u.input_tokens.value_or(0);
  n.Output = u.output_tokens.value_or(0);
  n.CacheRead = u.cache_read_input_tokens.value_or(0);
  n.CacheWrite = u.cache_creation_input_tokens.value_or(0);
  n.Reasoning = u.thinking_tokens.value_or(0);
  return n;
}

}  // namespace th::ai
