/*
 * Writes plan, change, consent and proposal records as JSON objects whose keys keep the order they
 * are set in. Empty optional strings and an empty change list are left out, and Plan.Pre and
 * Consent.Need are never written.
 */
#include "ops/plan.h"

namespace th::ops {

void to_json(OrderedJson& j, const Change& c) {
  j = OrderedJson::object();
  j["what"] = c.What;
  j["before"] = c.Before;
  j["after"] = c.After;
}

void to_json(OrderedJson& j, const Plan& p) {
  j = OrderedJson::object();
  j["summary"] = p.Summary;
  // Each change goes through the Change overload above, so the list becomes an array of what,
  // before and after objects.
  if (!p.Changes.empty()) j["changes"] = p.Changes;
  if (!p.Warning.empty()) j["warning"] = p.Warning;
  if (!p.Diff.empty()) j["diff"] = p.Diff;
}

void to_json(OrderedJson& j, const Consent& c) {
  j = OrderedJson::object();
  j["param"] = c.Param;
  j["text"] = c.Text;
  if (!c.URL.empty()) j["url"] = c.URL;
}

void to_json(OrderedJson& j, const Proposal& p) {
  j = OrderedJson::object();
  j["id"] = p.ID;
  j["op"] = p.Op;
  j["title"] = p.Title;
  j["level"] = p.Level;
  j["args"] = p.Args;
  j["plan"] = p.Plan;
  if (p.Consent) j["consent"] = *p.Consent;
  j["caller"] = p.Caller;
  j["created"] = util::FormatRFC3339Nano(p.Created);
  j["expires"] = util::FormatRFC3339Nano(p.Expires);
}

}  // namespace th::ops
