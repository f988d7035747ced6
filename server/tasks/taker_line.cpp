#include "server/tasks/taker_line.h"

#include <algorithm>
#include <limits>

namespace brenlo::server {

namespace {

// A group is swept once it holds this many more than twice what its last
// sweep left: each sweep costs at most what the adds since the last one did.
constexpr size_t kSweepSlack = 16;

}  // namespace

void TakerLine::add(std::shared_ptr<TaskWaiter> waiter, std::function<bool()> still_there) {
  const std::string& key = waiter->filter_key;
  Group& group = groups_[key];
  group.takers.push_back({std::move(waiter), std::move(still_there), next_order_++});
  if (group.takers.size() >= 2 * group.swept_size + kSweepSlack) sweep(group);
}

void TakerLine::sweep(Group& group) {
  std::erase_if(group.takers, [](const Taker& t) { return !t.waiter->pending(); });
  group.swept_size = group.takers.size();
}

std::optional<size_t> TakerLine::candidate(Group& group, bool keyed, const TaskRecord& task) {
  std::deque<Taker>& takers = group.takers;
  if (keyed) {
    // The takers of one key accept the same tasks: the first one that still
    // waits answers for all of them.
    while (!takers.empty() && !takers.front().waiter->pending()) takers.pop_front();
    if (takers.empty()) return std::nullopt;
    const TaskWaiter& first = *takers.front().waiter;
    if (first.may_take && !first.may_take(task)) return std::nullopt;
    return 0;
  }
  for (size_t i = 0; i < takers.size(); ++i) {
    const TaskWaiter& waiter = *takers[i].waiter;
    if (!waiter.pending()) continue;  // swept later
    if (!waiter.may_take || waiter.may_take(task)) return i;
  }
  return std::nullopt;
}

std::optional<TakerLine::Place> TakerLine::open_for(const TaskRecord& task, Wakes& wakes) {
  for (;;) {
    Groups::iterator best = groups_.end();
    size_t best_index = 0;
    uint64_t best_order = std::numeric_limits<uint64_t>::max();
    for (auto it = groups_.begin(); it != groups_.end();) {
      const std::optional<size_t> index = candidate(it->second, !it->first.empty(), task);
      if (it->second.takers.empty()) {
        it = groups_.erase(it);
        continue;
      }
      if (index && it->second.takers[*index].order < best_order) {
        best = it;
        best_index = *index;
        best_order = it->second.takers[*index].order;
      }
      ++it;
    }
    if (best == groups_.end()) return std::nullopt;
    Taker& taker = best->second.takers[best_index];
    if (taker.waiter->claim()) {
      if (!taker.still_there || taker.still_there()) return Place(best, best_index, &taker);
      wakes.add(taker.waiter, WakeReason::kGone);
    }
    // Cancelled or fired meanwhile, or gone: out of the line, and look again.
    leave(Place(best, best_index, &taker));
  }
}

std::shared_ptr<TaskWaiter> TakerLine::leave(const Place& place) {
  std::deque<Taker>& takers = place.group_->second.takers;
  std::shared_ptr<TaskWaiter> waiter = std::move(takers[place.index_].waiter);
  takers.erase(takers.begin() + static_cast<std::ptrdiff_t>(place.index_));
  if (takers.empty()) groups_.erase(place.group_);
  return waiter;
}

void TakerLine::close(Wakes& wakes, WakeReason reason) {
  for (auto& [key, group] : groups_) {
    for (Taker& taker : group.takers)
      if (taker.waiter->claim()) wakes.add(std::move(taker.waiter), reason);
  }
  groups_.clear();
}

size_t TakerLine::waiting() const {
  size_t count = 0;
  for (const auto& [key, group] : groups_)
    count += static_cast<size_t>(
        std::count_if(group.takers.begin(), group.takers.end(), [](const Taker& t) { return t.waiter->pending(); }));
  return count;
}

size_t TakerLine::held() const {
  size_t count = 0;
  for (const auto& [key, group] : groups_) count += group.takers.size();
  return count;
}

}  // namespace brenlo::server
