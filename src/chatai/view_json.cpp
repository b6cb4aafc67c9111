// The JSON forms of the in-game AI page's view and test result.
#include "chatai/view.h"

namespace th::chatai {

// `perMillion` is always written. Currency and note are left out when empty, and `local` only when
// true.
OrderedJson ToJson(const TokenPrice& p) {
  OrderedJson j = OrderedJson::object();
  if (!p.Currency.empty()) j["currency"] = p.Currency;
  j["perMillion"] = p.PerMillion;
  if (p.Local) j["local"] = true;
  if (!p.Note.empty()) j["note"] = p.Note;
  return j;
}

// `enabled` and both quota numbers are always present. The other fields appear only when set.
OrderedJson ToJson(const AIStatus& a) {
  OrderedJson j = OrderedJson::object();
  j["enabled"] = a.Enabled;
  if (!a.Missing.empty()) j["missing"] = a.Missing;
  if (!a.Provider.empty()) j["provider"] = a.Provider;
  if (!a.Model.empty()) j["model"] = a.Model;
  j["quotaUsed"] = a.QuotaUsed;
  j["quotaLimit"] = a.QuotaLimit;
  if (a.Price) j["price"] = ToJson(*a.Price);
  return j;
}

// Each top entry leaves out `companion` when it is 0. The per-player maps are written as JSON
// objects keyed by the lower-case name.
OrderedJson ToJson(const chatai::Today& t) {
  OrderedJson top = OrderedJson::array();
  for (const PlayerUsage& u : t.Top) {
    OrderedJson e = {{"name", u.Name}, {"count", u.Count}};
    if (u.Companion != 0) e["companion"] = u.Companion;
    top.push_back(std::move(e));
  }
  return OrderedJson{{"count", t.Count},
                     {"tokens", t.Tokens},
                     {"players", t.Players},
                     {"companion", t.Companion},
                     {"top", std::move(top)}};
}

OrderedJson ToJson(const PlayerView& p) {
  return OrderedJson{{"name", p.Name}, {"online", p.Online}, {"whitelist", p.Whitelist},
                     {"op", p.Op},     {"seen", p.Seen},     {"allowed", p.Allowed}};
}

// The templates come from `Templates()`, not from the view, so every view lists the same ones.
OrderedJson ToJson(const View& v) {
  OrderedJson templates = OrderedJson::array();
  for (const Template& t : Templates()) templates.push_back(ToJson(t));
  OrderedJson players = OrderedJson::array();
  for (const PlayerView& p : v.Players) players.push_back(ToJson(p));
  return OrderedJson{{"supported", v.Supported},
                     {"settings", ToJson(v.Settings)},
                     {"defaults",
                      {{"cooldown", v.Defaults.cooldown},
                       {"perPlayer", v.Defaults.perPlayer},
                       {"perServer", v.Defaults.perServer},
                       {"budget", v.Defaults.budget}}},
                     {"templates", std::move(templates)},
                     {"ai", ToJson(v.AI)},
                     {"today", ToJson(v.Today)},
                     {"players", std::move(players)},
                     {"whitelistOn", v.WhitelistOn},
                     {"onlineMode", v.OnlineMode},
                     {"running", v.Running},
                     {"local", v.Local}};
}

// Starts from the hit's own JSON and adds the test fields on top. Any key the hit already wrote
// under the same name is overwritten.
OrderedJson ToJson(const TestResult& r) {
  OrderedJson j = ToJson(r.hit);
  if (!r.Companion.empty()) j["companion"] = r.Companion;
  j["online"] = r.Online;
  j["authorized"] = r.Authorized;
  j["result"] = r.Result;
  return j;
}

}  // namespace th::chatai
