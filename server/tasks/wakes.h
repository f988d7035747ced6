// The waiters a source has claimed under its lock and wakes once it has
// let the lock go (waiter.h): each is woken when the list goes out of
// scope, so a claimed waiter is never left unwoken, also when the source
// throws. Declared before the lock it outlives. One thread.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "server/tasks/waiter.h"

namespace brenlo::server {

class Wakes {
 public:
  Wakes() = default;
  ~Wakes() { run(); }
  Wakes(const Wakes&) = delete;
  Wakes& operator=(const Wakes&) = delete;

  // `waiter` was claimed by the caller.
  void add(std::shared_ptr<Waiter> waiter, WakeReason reason) { claimed_.emplace_back(std::move(waiter), reason); }
  // Wakes every one noted so far.
  void run() {
    std::vector<std::pair<std::shared_ptr<Waiter>, WakeReason>> now;
    now.swap(claimed_);
    for (auto& [waiter, reason] : now) waiter->wake(reason);
  }

 private:
  std::vector<std::pair<std::shared_ptr<Waiter>, WakeReason>> claimed_;
};

}  // namespace brenlo::server
