#include "corvane_helpers/node_order_store.h"

#include <string>

#include "kvusim/node_order.h"

namespace corvane_helpers {

NodeOrderStore& NodeOrderStore::Instance() {
  static NodeOrderStore* store = new NodeOrderStore;  // never destroyed
  return *store;
}

absl::optional<corvane_error> NodeOrderStore::AddEntry(int64_t order_id, int64_t position) {
  const crvStatus status = kvusim_node_order_add(order_id, position);
  if (status != crvStatusSuccess) {
    return make_error(
        "NodeOrderStore: order id " + std::to_string(order_id) + " is already registered", status);
  }
  return absl::nullopt;
}

corvane_error_v<std::vector<int64_t>> NodeOrderStore::GetExecutionOrders(
    const std::vector<int64_t>& ids) {
  std::vector<int64_t> orders(ids.size());
  uint64_t bad = 0;
  const crvStatus status = kvusim_node_order_get(ids.data(), ids.size(), orders.data(), &bad);
  if (status != crvStatusSuccess) {
    return make_error("NodeOrderStore: unknown order id " +
                          (bad < ids.size() ? std::to_string(ids[bad]) : std::string("?")),
                      status);
  }
  return orders;
}

absl::optional<corvane_error> NodeOrderStore::UpdateExecutionOrders(
    const std::vector<int64_t>& ids, const std::vector<int64_t>& orders) {
  if (ids.size() != orders.size()) {
    return make_error("NodeOrderStore: " + std::to_string(ids.size()) + " order ids for " +
                          std::to_string(orders.size()) + " execution orders",
                      crvStatusInvalidArgument);
  }
  uint64_t bad = 0;
  const crvStatus status = kvusim_node_order_update(ids.data(), orders.data(), ids.size(), &bad);
  if (status != crvStatusSuccess) {
    return make_error("NodeOrderStore: unknown order id " +
                          (bad < ids.size() ? std::to_string(ids[bad]) : std::string("?")),
                      status);
  }
  return absl::nullopt;
}

}  // namespace corvane_helpers
