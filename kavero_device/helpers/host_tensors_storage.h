// HostTensorsStorage: the host memory behind the host-to-device tensors of one call.
//
// While a kernel adds its nodes, every tensor whose values come from host memory (shape values,
// small parameter tensors) is handed to the build context's host-tensor provider; this class is
// that provider. The compilation pass switches it into one of four modes first:
//
//   mode call                           push
//   prepare_static_compilation_storage  keeps nothing, empty answer (also a fresh storage)
//   prepare_min_compilation_storage     new double buffer [shape..., 2]; values in its 2nd half
//   prepare_max_compilation_storage     k-th push fills the 1st half of the k-th MIN buffer and
//                                       keeps the node's static bit only when both halves agree
//   prepare_launch_storage              new exact-size buffer, address recorded by node/tensor
//
// so a dynamic compilation keeps one double buffer per host-to-device tensor (first half:
// values for the maximum shapes, second half: for the minimum shapes), and a launch finds the
// current values of each tensor in host_to_device_data().
//
// When the two passes run side by side, each has a storage of its own: the MIN pass's hands
// the buffers of each node it built on (take_new_compilation_tensors), and the MAX pass's,
// prepared with prepare_max_compilation_storage_for_handoff, takes them (adopt_min_tensors)
// before that node's pushes, which fill them as above.
//
// Host buffers are temporaries of the kernel context given to the mode call, allocated on host
// memory so that the launch reads them directly. A failed allocation is answered with two null
// addresses (the build then fails) and, in launch mode, remembered: the launcher must not run
// the recipe with stale compile-time values (launch_allocation_failed()).
//
// Thread-safety: none. A storage belongs to one call and is used by one thread at a time.
#ifndef KAVERO_DEVICE_HELPERS_HOST_TENSORS_STORAGE_H_
#define KAVERO_DEVICE_HELPERS_HOST_TENSORS_STORAGE_H_

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "corvane/corvane.h"
#include "corvane_helpers/host_tensors_provider.h"
#include "corvane_helpers/tensor.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor.h"

namespace tensorflow_kvu {

class HostTensorsStorage : public corvane_helpers::graph_builder::host_tensors_provider {
 public:
  using shape_t = corvane_helpers::tensor::shape_t;
  using FillFunction =
      std::function<push_result(uint64_t tensor_id, const void* data, crvDataType type,
                                const shape_t& shape, uint64_t bytes)>;
  // node id -> tensor id -> host address of the launch-mode copy.
  using HostToDeviceData = std::unordered_map<uint64_t, std::unordered_map<uint64_t, uint64_t>>;

  HostTensorsStorage();
  ~HostTensorsStorage() override;
  HostTensorsStorage(const HostTensorsStorage&) = delete;
  HostTensorsStorage& operator=(const HostTensorsStorage&) = delete;

  push_result push(uint64_t tensor_id, const void* data, crvDataType type, const shape_t& shape,
                   uint64_t bytes) override;

  // Mode calls (see the file comment). `ctx` allocates the host buffers of that mode and must
  // outlive the pushes made in it.
  void prepare_min_compilation_storage(tensorflow::OpKernelContext* ctx);
  void prepare_max_compilation_storage();
  // MAX mode over the buffers another storage's MIN pass made, adopted node by node: starts
  // with none, and its node ids follow the pass without an earlier MIN pass on this storage.
  void prepare_max_compilation_storage_for_handoff();
  void prepare_static_compilation_storage();
  void prepare_launch_storage(tensorflow::OpKernelContext* ctx);

  // The node whose host tensors are pushed next.
  void set_node_id(uint64_t id);

  // Copies (sharing the buffers) of the MIN pass's double buffers, in push order.
  std::vector<tensorflow::Tensor> gather_compilation_tensors() const;
  // MIN mode: copies of the double buffers pushed since the last call.
  std::vector<tensorflow::Tensor> take_new_compilation_tensors();
  // MAX mode: appends `tensors` (another storage's MIN buffers) to those the next pushes fill.
  void adopt_min_tensors(std::vector<tensorflow::Tensor> tensors);

  // True while node `node_id`'s MAX-pass values equal its MIN-pass values.
  // REQUIRES: node_id was known when prepare_max_compilation_storage ran.
  bool is_static(uint64_t node_id) const;

  const HostToDeviceData& host_to_device_data() const { return host_to_device_data_; }

  // True when a launch-mode push could not get host memory since the last launch-mode call:
  // its tensor has no current values, so the call must not be launched.
  bool launch_allocation_failed() const { return launch_allocation_failed_; }

  // (address of the MIN-pass values, address of the MAX-pass values) of the double buffer at
  // `address` whose halves are `bytes` long each.
  static std::pair<void*, void*> get_host_tensor_data_ptr(void* address, size_t bytes);
  // The same for a runtime tensor's host buffer and byte size.
  static std::pair<void*, void*> get_host_tensor_data_ptr(const corvane_helpers::tensor& t);

 private:
  push_result PushMin(tensorflow::OpKernelContext* ctx, const void* data, crvDataType type,
                      const shape_t& shape, uint64_t bytes);
  push_result PushMax(const void* data, uint64_t bytes);
  push_result PushLaunch(tensorflow::OpKernelContext* ctx, uint64_t tensor_id, const void* data,
                         crvDataType type, const shape_t& shape, uint64_t bytes);

  // A vector, filled by MIN pushes or adoptions only: the pushes hand out addresses in the
  // buffers, which stay where they are when the vector grows.
  std::vector<tensorflow::Tensor> compilation_tensors_;
  size_t max_pass_cursor_ = 0;
  size_t handed_ = 0;
  // In MAX mode node ids may go beyond those the MIN pass set on this storage.
  bool max_mode_ = false;
  std::list<tensorflow::Tensor> launch_tensors_;
  FillFunction fill_function_;
  HostToDeviceData host_to_device_data_;
  uint64_t node_id_ = 0;
  uint64_t max_node_id_ = 0;
  std::vector<bool> is_static_;
  bool launch_allocation_failed_ = false;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_HOST_TENSORS_STORAGE_H_
