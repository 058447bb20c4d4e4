// Placeholder of the helper library's collective communicator, replaced by the real one when the
// collective transport lands; only its interface is relied on here.
#ifndef CORVANE_HELPERS_KVCL_COMMUNICATOR_H_
#define CORVANE_HELPERS_KVCL_COMMUNICATOR_H_

#include <stdint.h>

#include <functional>
#include <memory>

#include "absl/types/optional.h"
#include "corvane/kvcl.h"
#include "corvane_helpers/basic_types.h"

namespace corvane_helpers {

class kvcl_communicator {
 public:
  static kvclUniqueId generate_unique_id(int);
  static std::shared_ptr<kvcl_communicator> get_or_create_world(uint32_t device, int nranks,
                                                                int rank, kvclUniqueId id);
  int Rank() const { return rank_; }
  int Size() const { return size_; }
  absl::optional<corvane_error> allreduce(uint64_t send, uint64_t recv, uint64_t count,
                                          kvclDataType_t type, kvclRedOp_t op,
                                          const std::function<void()>& done);
  absl::optional<corvane_error> broadcast(int root, uint64_t buffer, uint64_t count,
                                          kvclDataType_t type, const std::function<void()>& done);
  absl::optional<corvane_error> allgather(uint64_t send, uint64_t recv, uint64_t count_per_rank,
                                          kvclDataType_t type, const std::function<void()>& done);

 private:
  int rank_ = 0;
  int size_ = 0;
};

}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_KVCL_COMMUNICATOR_H_
