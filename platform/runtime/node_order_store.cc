#include "node_order_store.h"

#include "entry_point.h"
#include "kvusim/node_order.h"

namespace kvusim {

NodeOrderStore& NodeOrderStore::Get() {
  static NodeOrderStore* store = new NodeOrderStore;  // never destroyed
  return *store;
}

crvStatus NodeOrderStore::Add(int64_t order_id, int64_t position) {
  std::lock_guard<std::mutex> lock(mu_);
  return positions_.emplace(order_id, position).second ? crvStatusSuccess
                                                       : crvStatusInvalidArgument;
}

crvStatus NodeOrderStore::GetMany(const int64_t* ids, uint64_t count, int64_t* positions,
                                  uint64_t* bad_index) {
  std::lock_guard<std::mutex> lock(mu_);
  for (uint64_t i = 0; i < count; ++i) {
    if (positions_.count(ids[i]) == 0) {
      if (bad_index != nullptr) *bad_index = i;
      return crvStatusInvalidArgument;
    }
  }
  for (uint64_t i = 0; i < count; ++i) positions[i] = positions_.at(ids[i]);
  return crvStatusSuccess;
}

crvStatus NodeOrderStore::UpdateMany(const int64_t* ids, const int64_t* positions, uint64_t count,
                                     uint64_t* bad_index) {
  std::lock_guard<std::mutex> lock(mu_);
  for (uint64_t i = 0; i < count; ++i) {
    if (positions_.count(ids[i]) == 0) {
      if (bad_index != nullptr) *bad_index = i;
      return crvStatusInvalidArgument;
    }
  }
  for (uint64_t i = 0; i < count; ++i) positions_[ids[i]] = positions[i];
  return crvStatusSuccess;
}

bool NodeOrderStore::GetOne(int64_t order_id, int64_t* position) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = positions_.find(order_id);
  if (it == positions_.end()) return false;
  *position = it->second;
  return true;
}

void NodeOrderStore::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  positions_.clear();
}

}  // namespace kvusim

using kvusim::GuardedCall;
using kvusim::NodeOrderStore;

KVUSIM_EXPORT crvStatus kvusim_node_order_add(int64_t order_id, int64_t position) {
  return GuardedCall("kvusim_node_order_add",
                     [&] { return NodeOrderStore::Get().Add(order_id, position); });
}

KVUSIM_EXPORT crvStatus kvusim_node_order_get(const int64_t* order_ids, uint64_t count,
                                              int64_t* positions, uint64_t* bad_index) {
  return GuardedCall("kvusim_node_order_get", [&] {
    if (count > 0 && (order_ids == nullptr || positions == nullptr)) {
      return crvStatusInvalidArgument;
    }
    return NodeOrderStore::Get().GetMany(order_ids, count, positions, bad_index);
  });
}

KVUSIM_EXPORT crvStatus kvusim_node_order_update(const int64_t* order_ids, const int64_t* positions,
                                                 uint64_t count, uint64_t* bad_index) {
  return GuardedCall("kvusim_node_order_update", [&] {
    if (count > 0 && (order_ids == nullptr || positions == nullptr)) {
      return crvStatusInvalidArgument;
    }
    return NodeOrderStore::Get().UpdateMany(order_ids, positions, count, bad_index);
  });
}
