// portOps: port.check, which tells whether a local port is free and who holds it.
#include "ops/catalog/port_ops.h"

#include "inst/instance.h"
#include "inst/manager.h"
#include "ops/catalog/bind.h"
#include "ops/catalog/cat.h"
#include "ops/registry.h"

namespace th::ops::catalog {

namespace {

// port stays 0 when absent. proto "" makes Run check both TCP and UDP, "tcp" only TCP and "udp"
// only UDP.
struct portArgs {
  int port = 0;
  std::string proto;
};
void FromArgs(ops::ArgReader& in, portArgs* out) {
  in.Get("port", &out->port).Get("proto", &out->proto);
}

// Set as the note only when nothing lists an owner yet the bind test fails.
constexpr char kHiddenOwner[] = "端口被占用了，但没查到是哪个程序（可能需要管理员权限）";

}  // namespace

// "free" is always written. The owners keep the order in which platform::portOwners returned them.
OrderedJson ToJson(const portState& s) {
  OrderedJson o = OrderedJson::object();
  o["free"] = s.free;
  if (!s.owners.empty()) {
    OrderedJson owners = OrderedJson::array();
    for (const auto& w : s.owners) {
      OrderedJson j = OrderedJson::object();
      j["pid"] = w.pid;
      if (!w.process.empty()) j["process"] = w.process;
      if (!w.instance.empty()) j["instance"] = w.instance;
      if (w.Tarnhold) j["tarnhold"] = true;
      owners.push_back(std::move(j));
    }
    o["owners"] = std::move(owners);
  }
  if (!s.note.empty()) o["note"] = s.note;
  return o;
}

// Each owner's pid is looked up in `instances` for its instance name and compared with this
// process's pid. For example, with instances {4321: "survival"} and owners [4321], the result is
// one owner with instance "survival" and free false.
portState portStateOf(int port, bool udp, const std::map<int, std::string>& instances,
                      const std::filesystem::path& proc) {
  portState s;
  const int self = platform::SelfPid();
  for (int pid : platform::portOwners(port, udp, proc)) {
    auto inst = instances.find(pid);
    s.owners.push_back(portOwner{.pid = pid,
                                 .process = platform::processName(pid, proc),
                                 .instance = inst != instances.end() ? inst->second : "",
                                 .Tarnhold = pid == self});
  }
  // With any owner seen, free stays false and no bind test runs.
  if (!s.owners.empty()) return s;
  // No owner seen: either the port is free or its owner is hidden from us.
  s.free = platform::canBindPort(port, udp);
  // A successful bind leaves the note empty, so ToJson omits it.
  if (!s.free) s.note = kHiddenOwner;
  return s;
}

void cat::portOps() {
  auto self = shared_from_this();
  reg->Register(ops::Op{
      .Name = "port.check",
      .Title = "检查端口占用",
      .Desc = "看这台电脑上某个端口能不能用；被占了的话，是哪个程序（进程编号、程序名，是不是 "
              "Tarnhold 管着的实例）。也列出 server.properties 里用这个端口的实例。",
      .Params = ops::Object(
          {{"port", Integer("端口").Range(1, 65535)},
           {"proto",
            String("tcp（游戏端口）、udp（语音模组等）；空串两种都查").OneOf({"", "tcp", "udp"})}},
          {"port"}),
      .Level = Level::R,
      .Run = [self](const Context&, const Caller&, const Args& args) -> Output {
        auto a = bind<portArgs>(args);
        if (!a) return a.error();
        // Maps process numbers to instance names, using only instances with a PID above 0 (running
        // ones).
        std::map<int, std::string> pids;
        OrderedJson users = OrderedJson::array();
        // Without a manager no owner gets an instance name and "instances" is left out.
        if (self->Mgr != nullptr) {
          for (const auto& in : self->Mgr->List()) {
            if (int pid = in->PID(); pid > 0) pids[pid] = in->Name;
            // Compares the configured port whatever the status, so a stopped instance that would
            // use this port is listed too.
            if (in->Port() == a->port) {
              users.push_back(OrderedJson{{"instance", in->Name}, {"status", in->Status()}});
            }
          }
        }
        OrderedJson out = OrderedJson::object();
        out["port"] = a->port;
        // Each protocol is checked separately; a key is missing only when proto names the other
        // one.
        if (a->proto != "udp") out["tcp"] = ToJson(portStateOf(a->port, false, pids));
        if (a->proto != "tcp") out["udp"] = ToJson(portStateOf(a->port, true, pids));
        if (!users.empty()) out["instances"] = std::move(users);
        return out;
      },
  });
}

}  // namespace th::ops::catalog
