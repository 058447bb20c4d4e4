// Placeholder: no transport yet; every collective is refused.
#include "corvane_helpers/kvcl_communicator.h"

namespace corvane_helpers {

kvclUniqueId kvcl_communicator::generate_unique_id(int) {
  kvclUniqueId id{};
  id.length = 1;
  id.internal[0] = 1;
  return id;
}

std::shared_ptr<kvcl_communicator> kvcl_communicator::get_or_create_world(uint32_t, int, int,
                                                                          kvclUniqueId) {
  return nullptr;
}

absl::optional<corvane_error> kvcl_communicator::allreduce(uint64_t, uint64_t, uint64_t,
                                                           kvclDataType_t, kvclRedOp_t,
                                                           const std::function<void()>&) {
  return make_error("no collective transport", crvStatusInternal);
}
absl::optional<corvane_error> kvcl_communicator::broadcast(int, uint64_t, uint64_t, kvclDataType_t,
                                                           const std::function<void()>&) {
  return make_error("no collective transport", crvStatusInternal);
}
absl::optional<corvane_error> kvcl_communicator::allgather(uint64_t, uint64_t, uint64_t,
                                                           kvclDataType_t,
                                                           const std::function<void()>&) {
  return make_error("no collective transport", crvStatusInternal);
}

}  // namespace corvane_helpers
