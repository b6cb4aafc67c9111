#include "events/event.h"

namespace th::events {

const Json& Event::Data() const {
  static const Json kEmpty = Json::object();
  return data ? *data : kEmpty;
}

OrderedJson ToJson(const Event& event) {
  OrderedJson out = OrderedJson::object();
  out["type"] = event.type;
  out["time"] = util::FormatRFC3339Nano(event.time);
  // Converted from the sorted object, so the data keys stay in sorted order.
  out["data"] = OrderedJson(event.Data());
  return out;
}

}  // namespace th::events
