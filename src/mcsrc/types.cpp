/*
 * Turns the three shared records into ordered JSON objects, so keys appear in the order they are
 * set. An empty releaseTime or label is left out, and so is a false recommended flag.
 */
#include "mcsrc/types.h"

namespace th::mcsrc {

OrderedJson ToJson(const CoreInfo& c) {
  OrderedJson j = OrderedJson::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["tag"] = c.Tag;
  j["desc"] = c.Desc;
  j["kind"] = c.Kind;
  return j;
}

OrderedJson ToJson(const MCVersion& v) {
  OrderedJson j = OrderedJson::object();
  j["id"] = v.ID;
  j["type"] = v.Type;
  j["latest"] = v.Latest;
  if (!v.ReleaseTime.empty()) j["releaseTime"] = v.ReleaseTime;
  return j;
}

OrderedJson ToJson(const BuildInfo& b) {
  OrderedJson j = OrderedJson::object();
  j["id"] = b.ID;
  if (!b.Label.empty()) j["label"] = b.Label;
  if (b.Recommended) j["recommended"] = true;
  return j;
}

}  // namespace th::mcsrc
