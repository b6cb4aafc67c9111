/*
 * Writes task records as ordered JSON, whose keys keep their insertion order. Summary and snapshot
 * share PutHead and PutState, so their common members are written by one path; a snapshot puts
 * steps and log between the head and the state. Optional texts and lists are left out when empty,
 * and a pending item's size is left out when it is zero.
 */
#include "tasks/records.h"

namespace th::tasks {
namespace {

void PutIfSet(OrderedJson& out, const char* key, const std::string& value) {
  // An empty text counts as unset, so such a member is never sent as "".
  if (!value.empty()) out[key] = value;
}

// Relies on the ToJson overload for each element type; lists of steps, warning items, warnings and
// pending items go through here.
template <typename T>
OrderedJson List(const std::vector<T>& values) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : values) out.push_back(ToJson(v));
  return out;
}

OrderedJson Texts(const std::vector<std::string>& values) {
  OrderedJson out = OrderedJson::array();
  for (const auto& v : values) out.push_back(v);
  return out;
}

// The members that open a summary and a snapshot.
void PutHead(OrderedJson& out, const Basics& v) {
  out["id"] = v.id;
  out["title"] = v.title;
  PutIfSet(out, "kind", v.kind);
}

// The progress and outcome members shared by a summary and a snapshot.
void PutState(OrderedJson& out, const Basics& v) {
  out["label"] = v.label;
  out["done"] = v.done;
  out["total"] = v.total;
  out["ended"] = v.ended;
  PutIfSet(out, "error", v.error);
  PutIfSet(out, "result", v.result);
}

}  // namespace

OrderedJson ToJson(const Step& step) {
  // A step always carries both keys, even an empty name.
  return OrderedJson{{"name", step.name}, {"status", step.status}};
}

OrderedJson ToJson(const WarnItem& item) {
  OrderedJson out = OrderedJson::object();
  out["name"] = item.name;
  PutIfSet(out, "url", item.url);
  return out;
}

OrderedJson ToJson(const Warning& warning) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = warning.kind;
  out["title"] = warning.title;
  PutIfSet(out, "note", warning.note);
  if (!warning.items.empty()) out["items"] = List(warning.items);
  return out;
}

OrderedJson ToJson(const PendingItem& item) {
  OrderedJson out = OrderedJson::object();
  out["id"] = item.id;
  out["path"] = item.path;
  out["reason"] = item.reason;
  PutIfSet(out, "note", item.note);
  PutIfSet(out, "host", item.host);
  // A size of zero is left out, so a real size of zero cannot be told apart from an unknown one.
  if (item.size != 0) out["size"] = item.size;
  if (!item.urls.empty()) out["urls"] = Texts(item.urls);
  PutIfSet(out, "sha1", item.sha1);
  // Unlike urls, options is always written, as [] when there are none.
  out["options"] = Texts(item.options);
  return out;
}

OrderedJson ToJson(const NetRetry& net) {
  OrderedJson out = OrderedJson::object();
  out["count"] = net.count;
  PutIfSet(out, "host", net.host);
  out["what"] = net.what;
  // ago is written even when it is zero.
  out["ago"] = net.ago;
  return out;
}

OrderedJson ToJson(const Summary& summary) {
  OrderedJson out = OrderedJson::object();
  PutHead(out, summary);
  PutState(out, summary);
  // The counts are always written, as 0 when there are no warnings or pending items.
  out["warningCount"] = summary.warning_count;
  out["pendingCount"] = summary.pending_count;
  return out;
}

OrderedJson ToJson(const Snapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  PutHead(out, snapshot);
  out["steps"] = List(snapshot.steps);
  out["log"] = Texts(snapshot.log);
  PutState(out, snapshot);
  // The warning and pending lists are written only when non-empty, so a reader must treat a
  // missing key as none.
  if (!snapshot.warnings.empty()) out["warnings"] = List(snapshot.warnings);
  if (!snapshot.pending.empty()) out["pending"] = List(snapshot.pending);
  // net appears only when the snapshot holds a retry note; Task::Snapshot sets one only while the
  // task has not ended.
  if (snapshot.net) out["net"] = ToJson(*snapshot.net);
  return out;
}

}  // namespace th::tasks
