// CPU kernels for the evaluations that compiling a cluster makes on the host, kept from one
// compilation to the next.
//
// A cluster is compiled again for every new signature, and its shape inference and constant
// folding evaluate the same nodes each time, only with other values. Making a kernel (registry
// lookup, attribute matching, construction) cost more than running it, so a kernel is made once
// per node and kept. Nodes are told apart by their NodeProperties object: the copies of a graph
// that each compilation works on share those of the cluster's own graph, and a Node copies them
// before changing them when they are shared, as the cache's own reference makes them, so one
// object always holds the same definition. Only kernels of stateless ops may be asked for: like the kernels
// a session keeps from one step to the next, they compute from their inputs alone, so a kept one
// gives what a new one would.
//
// Thread-safety: Get may be called from several threads at once, and a kernel it returns may run
// on several threads at once, as TensorFlow's executors run theirs.
#ifndef KAVERO_DEVICE_UTIL_HOST_KERNEL_CACHE_H_
#define KAVERO_DEVICE_UTIL_HOST_KERNEL_CACHE_H_

#include <cstddef>
#include <functional>
#include <memory>

#include "absl/container/flat_hash_map.h"
#include "tensorflow/core/framework/node_properties.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/platform/mutex.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class HostKernelCache {
 public:
  // Makes the kernel of a node; the cache owns what it returns.
  using Maker = std::function<tensorflow::Status(
      const std::shared_ptr<const tensorflow::NodeProperties>&, tensorflow::OpKernel**)>;

  // Holds at most `capacity` kernels: reaching it starts the cache afresh, so that NodeDefs that
  // never come back (values of one signature) cannot make it grow without bound.
  HostKernelCache(Maker make, size_t capacity);

  // The kernel for the node of `props`, made at its first request. A failure to make it is kept
  // too: the same definition fails the same way. Kernels stay valid while a caller holds them,
  // even after the cache starts afresh.
  tensorflow::Status Get(const std::shared_ptr<const tensorflow::NodeProperties>& props,
                         std::shared_ptr<tensorflow::OpKernel>* kernel);

  size_t size() const;

 private:
  struct Entry {
    // Held so that the key's object stays alive and unchanged while the entry lasts.
    std::shared_ptr<const tensorflow::NodeProperties> props;
    tensorflow::Status status;
    std::shared_ptr<tensorflow::OpKernel> kernel;
  };

  const Maker make_;
  const size_t capacity_;
  mutable tensorflow::mutex mu_;
  absl::flat_hash_map<const tensorflow::NodeProperties*, Entry> entries_ TF_GUARDED_BY(mu_);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_HOST_KERNEL_CACHE_H_
