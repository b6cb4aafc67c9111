/*
 * Keeps the process's table of operations: Register checks each definition and stores it, and Op,
 * List, Available and Check read the table. Entries are shared pointers to const operations, so an
 * operation found under the lock stays usable after the lock is released. The map gives lookup by
 * name and order_ keeps registration order for List. A malformed or duplicate definition ends the
 * process instead of returning an error.
 */
#include "ops/registry.h"

#include <cstdio>
#include <cstdlib>

namespace th::ops {
namespace {

// The message is flushed before abort so it reaches stderr; abort skips destructors and exit
// handlers.
[[noreturn]] void Stop(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

Registry::Registry(std::shared_ptr<ops::Log> log, const util::Clock& clock,
                   std::chrono::nanoseconds ttl)
    : log_(std::move(log)), clock_(clock), ttl_(ttl) {}

// Uses the constructor's defaults: the wall clock and a TTL of kTTL.
std::unique_ptr<Registry> NewRegistry(std::shared_ptr<ops::Log> log) {
  return std::make_unique<Registry>(std::move(log));
}

void Registry::Register(ops::Op op) {
  int level = static_cast<int>(op.Level);
  // The level, taken as an integer, must lie in 1..4.
  if (op.Name.empty() || !op.Run || level < 1 || level > 4) {
    Stop("ops: 操作定义不全：" + op.Name);
  }
  if (op.RunText && op.Level != Level::R) {
    Stop("ops: 只有读取操作可以直接给出文本：" + op.Name);
  }
  // Patterns are compiled while the definition is still mutable; once it is shared as const,
  // Compile could no longer store the compiled expressions.
  if (op.Params) {
    if (Status s = Compile(&*op.Params); !s) {
      Stop("ops: 参数格式写错了：" + op.Name + ": " + s.error().message());
    }
  }
  // The definition is moved into shared storage outside the lock; only the duplicate check and the
  // insert hold it.
  auto shared = std::make_shared<const ops::Op>(std::move(op));
  std::lock_guard lock(mu_);
  // The check and the insert run under one lock, so two registrations of the same name cannot both
  // pass.
  if (ops_.count(shared->Name) != 0) Stop("ops: 操作重复登记：" + shared->Name);
  ops_.emplace(shared->Name, shared);
  order_.push_back(shared->Name);
}

std::shared_ptr<const ops::Op> Registry::Op(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = ops_.find(name);
  return it == ops_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<const ops::Op>> Registry::List() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<const ops::Op>> out;
  out.reserve(order_.size());
  // The lookup cannot miss, because Register adds each name to ops_ and order_ under the same
  // lock.
  for (const auto& name : order_) out.push_back(ops_.find(name)->second);
  return out;
}

std::vector<std::shared_ptr<const ops::Op>> Registry::Available(const Caller& caller) const {
  std::vector<std::shared_ptr<const ops::Op>> out;
  // List takes a copy under the lock; AccessFor then runs without it, and the refusal text is not
  // used.
  for (auto& op : List()) {
    th::Error refusal;
    if (AccessFor(*op, caller, &refusal) != Access::kRefuse) out.push_back(std::move(op));
  }
  return out;
}

Status Registry::Check(const Caller& caller, std::string_view name) const {
  std::shared_ptr<const ops::Op> op = Op(name);
  // An unknown name gives 404 before any access rule is consulted.
  if (!op) return Errorf(404, "未知操作：{}", name);
  th::Error refusal;
  if (AccessFor(*op, caller, &refusal) == Access::kRefuse) return refusal;
  return Ok();
}

void Registry::OnResolve(std::function<void(const Resolution&)> callback) {
  std::lock_guard lock(mu_);
  resolved_.push_back(std::move(callback));
}

}  // namespace th::ops
