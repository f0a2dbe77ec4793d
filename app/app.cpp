#include "app/app.h"

#include <algorithm>

namespace zv::app {

void CompareList::store(std::string id, std::shared_ptr<CompareResult> result) {
  std::lock_guard lock(mu_);
  items_.emplace_back(std::move(id), std::move(result));
  while (items_.size() > kKeep) items_.erase(items_.begin());
}

std::shared_ptr<CompareResult> CompareList::find(const std::string& id) const {
  std::lock_guard lock(mu_);
  for (const auto& [k, v] : items_) {
    if (k == id) return v;
  }
  return nullptr;
}

void CompareList::discard(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(items_, [&](const auto& p) { return p.first == id; });
}

std::size_t CompareList::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace zv::app
