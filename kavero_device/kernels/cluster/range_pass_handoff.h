// RangePassHandoff: what the minimum pass of a range build hands the maximum pass while both
// run side by side, node by node.
//
// The maximum pass builds node i with the minimum pass's shapes of node i (its reference) and
// fills the host buffers that pass made for it, so it may start node i only once the minimum
// pass has built it. The minimum pass runs ahead on a thread of its own and reports each node
// it built, with the node's host buffers; the maximum pass waits for each node.
//
//   minimum pass (helper thread)            maximum pass (call thread)
//   ... node i built ...                    AwaitNode(i, &buffers)  -> OK: build node i
//   NodeBuilt(storage.take_new_...())       ...
//   AllBuilt() after its last node          AwaitAllBuilt(&rest)    -> before caching a recipe
//   Ended(status) whatever happened
//
// A minimum pass that fails ends the handoff: every wait then answers ABORTED, so the maximum
// pass never builds (or caches) past what the minimum pass reached, and the caller reports the
// minimum pass's own failure, as when the passes ran one after the other.
//
// Thread-safety: every member may be called from the two passes' threads at once.
#ifndef KAVERO_DEVICE_KERNELS_CLUSTER_RANGE_PASS_HANDOFF_H_
#define KAVERO_DEVICE_KERNELS_CLUSTER_RANGE_PASS_HANDOFF_H_

#include <stddef.h>

#include <utility>
#include <vector>

#include "tensorflow/core/framework/tensor.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace runtime {

class RangePassHandoff {
 public:
  // ---- the minimum pass ----
  // The next node (in pass order) is built; `buffers` are the host buffers its build pushed.
  void NodeBuilt(std::vector<tensorflow::Tensor> buffers);
  // Every node is built, and the pass has nothing left that may fail.
  void AllBuilt();
  // The pass returned `status` (called on every road; after AllBuilt it changes nothing).
  void Ended(const tensorflow::Status& status);

  // ---- the maximum pass ----
  // Waits until the minimum pass built node `position` and gives that node's buffers, or until
  // it ended: OK with no buffers when it has no such node, ABORTED when it failed first.
  tensorflow::Status AwaitNode(size_t position, std::vector<tensorflow::Tensor>* buffers);
  // Waits until the minimum pass built every node and gives the buffers of its nodes from
  // `first` on; ABORTED when it failed.
  tensorflow::Status AwaitAllBuilt(size_t first, std::vector<tensorflow::Tensor>* buffers);

 private:
  tensorflow::Status Failure() const TF_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  tensorflow::mutex mu_;
  tensorflow::condition_variable changed_;
  std::vector<std::vector<tensorflow::Tensor>> built_ TF_GUARDED_BY(mu_);
  bool all_built_ TF_GUARDED_BY(mu_) = false;
  bool ended_ TF_GUARDED_BY(mu_) = false;
  tensorflow::Status status_ TF_GUARDED_BY(mu_);
};

// Defined here: the class is small and only the cluster compiler's passes use it.
inline void RangePassHandoff::NodeBuilt(std::vector<tensorflow::Tensor> buffers) {
  tensorflow::mutex_lock lock(mu_);
  built_.push_back(std::move(buffers));
  changed_.notify_all();
}

inline void RangePassHandoff::AllBuilt() {
  tensorflow::mutex_lock lock(mu_);
  all_built_ = true;
  changed_.notify_all();
}

inline void RangePassHandoff::Ended(const tensorflow::Status& status) {
  tensorflow::mutex_lock lock(mu_);
  if (ended_) return;
  ended_ = true;
  // A pass that built every node succeeded as far as the other pass is concerned; one that
  // stops before that without an error still leaves the other pass short of nodes.
  if (!all_built_) {
    status_ = status.ok() ? tensorflow::errors::Internal("The minimum pass ended early") : status;
  }
  changed_.notify_all();
}

inline tensorflow::Status RangePassHandoff::Failure() const {
  return tensorflow::errors::Aborted("The minimum pass of the range build failed: ",
                                     status_.error_message());
}

inline tensorflow::Status RangePassHandoff::AwaitNode(size_t position,
                                               std::vector<tensorflow::Tensor>* buffers) {
  tensorflow::mutex_lock lock(mu_);
  while (built_.size() <= position && !all_built_ && !ended_) changed_.wait(lock);
  if (position < built_.size()) {
    *buffers = built_[position];
    return tensorflow::Status::OK();
  }
  buffers->clear();
  return all_built_ ? tensorflow::Status::OK() : Failure();
}

inline tensorflow::Status RangePassHandoff::AwaitAllBuilt(size_t first,
                                                   std::vector<tensorflow::Tensor>* buffers) {
  tensorflow::mutex_lock lock(mu_);
  while (!all_built_ && !ended_) changed_.wait(lock);
  if (!all_built_) return Failure();
  buffers->clear();
  for (size_t n = first; n < built_.size(); ++n) {
    buffers->insert(buffers->end(), built_[n].begin(), built_[n].end());
  }
  return tensorflow::Status::OK();
}

}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CLUSTER_RANGE_PASS_HANDOFF_H_
