// The fixed table of AI provider presets: the eight providers the settings page offers,
// each with its protocol, default base URL, default model, flags, advice and the
// provider name the public price list files its models under.
//
// The base URLs come from app::Endpoints, so tests point a preset at a local fake.
// Plain values; the table is made once per service and only read afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ai/records.h"
#include "util/json.h"

namespace th::app {
struct Endpoints;
}

namespace th::ai {

struct AltURL {
  std::string Label;
  std::string URL;
};

struct Preset {
  std::string ID;
  std::string Name;
  ai::Protocol Protocol;
  std::string BaseURL;  // empty for the custom preset
  std::vector<AltURL> AltURLs;
  std::string Model;      // default model; may be empty
  bool NoKey = false;     // needs no API key
  bool Local = false;     // runs on this computer: costs nothing
  bool Domestic = false;  // bills in yuan; list prices are approximate
  std::string Note;
  std::string Verified;  // "核实", "摘要" or "—"
  // Not serialised.
  std::string litellm;          // the price list's provider name; empty: search without
  bool echoReasoning = false;   // pass reasoning text back in later requests
  bool toolResultName = false;  // tool results carry the tool's name
};

OrderedJson ToJson(const Preset& p);

inline constexpr char kCustomPreset[] = "custom";

// The eight presets in the order of the page's list.
std::vector<Preset> presetTable(const app::Endpoints& ep);

// The preset with exactly that id, or null.
const Preset* findPreset(const std::vector<Preset>& table, std::string_view id);

// Whether `base` (trimmed) is an https URL on the official Anthropic host `official`
// (host compared without regard to case; the port only when `official` names one).
bool officialClaude(std::string_view base, std::string_view official);

}  // namespace th::ai
