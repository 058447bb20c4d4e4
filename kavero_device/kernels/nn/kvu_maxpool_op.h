// Max pooling in 2-D and 3-D. The forward kernels add one "maxpool_2d_fwd_" / "maxpool_3d_fwd_"
// node writing the pooled values and the window index of each maximum: into a temporary for
// "MaxPool", "MaxPoolV2" and "MaxPool3D", into output 0 ("indices") for the device's
// "KaveroMaxPool" / "KaveroMaxPoolV2". The gradients add a "maxpool_2d_bwd_" node that routes
// each gradient to the window position its index names, or a "maxpool_3d_bwd_" node that routes
// it to the first position holding the pooled value; TensorFlow's gradient ops first add the
// forward node again on orig_input, the device's "KaveroMaxPoolGrad" / "...V2" read the indices
// of a "KaveroMaxPool" call. Padding never wins a window. Channels-first data is transposed to
// channels-last around the nodes. Pooling over depth is refused (UNIMPLEMENTED): the nodes pool
// over the spatial dimensions only.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_MAXPOOL_OP_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_MAXPOOL_OP_H_

#include <string>
#include <vector>

#include "kavero_device/kernels/nn/pooling_op_base.h"

namespace tensorflow_kvu {

class MaxPoolVariant : public PoolingOpBase {
 public:
  // `spatial_dims` 2 or 3; `version` 2 when the window and strides are inputs; `with_indices`
  // for the device's ops that pass the indices between forward and gradient.
  MaxPoolVariant(tensorflow::OpKernelConstruction* c, int spatial_dims, int version,
                 bool with_indices);

  // NHWC rows and columns of SAME 2-D pooling with a stride of at most 2 are followed (the nodes
  // pad each call as its size needs); otherwise what PoolingOpBase follows.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const;

 protected:
  // One build's pooling: the forward shape in the op's layout, the number of window positions
  // and the node record (stored in the build context).
  struct Prepared {
    tensorflow::TensorShape fwd_shape;
    int64_t window_positions = 0;
    const void* record = nullptr;
    size_t record_size = 0;
  };
  // Reads the V2 window, checks it, makes the parameters of pooling `input` and stores the
  // record; `forward` marks SAME pads as such in a 2-D record. False when ctx failed.
  bool Prepare(tensorflow::OpKernelContext* ctx, const tensorflow::TensorShape& input,
               int window_input, bool forward, Prepared* out);
  bool ChannelsFirst() const;
  // The index type of a node over `data`: uint8 for float and int16 for bfloat16 data, widened
  // when the window has more positions than the type can number.
  static uint32_t IndexType(crvDataType data, int64_t window_positions);

  std::string data_format_str_;
  int spatial_dims_;
  int version_;
  bool with_indices_;
  int rank_;
  const char* fwd_kernel_prefix_;
  const char* bwd_kernel_prefix_;
};

class MaxPoolBase : public MaxPoolVariant {
 public:
  using MaxPoolVariant::MaxPoolVariant;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

class MaxPoolGradBase : public MaxPoolVariant {
 public:
  using MaxPoolVariant::MaxPoolVariant;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;
};

#define KVU_MAX_POOL_KERNEL(Name, Base, dims, version, with_indices) \
  class Name : public Base {                                         \
   public:                                                           \
    explicit Name(tensorflow::OpKernelConstruction* c)               \
        : Base(c, dims, version, with_indices) {}                    \
  }

KVU_MAX_POOL_KERNEL(MaxPoolOp, MaxPoolBase, 2, 1, false);
KVU_MAX_POOL_KERNEL(MaxPoolV2Op, MaxPoolBase, 2, 2, false);
KVU_MAX_POOL_KERNEL(MaxPool3DOp, MaxPoolBase, 3, 1, false);
KVU_MAX_POOL_KERNEL(KaveroMaxPoolOp, MaxPoolBase, 2, 1, true);
KVU_MAX_POOL_KERNEL(KaveroMaxPoolV2Op, MaxPoolBase, 2, 2, true);
KVU_MAX_POOL_KERNEL(MaxPoolGradOp, MaxPoolGradBase, 2, 1, false);
KVU_MAX_POOL_KERNEL(MaxPoolGradV2Op, MaxPoolGradBase, 2, 2, false);
KVU_MAX_POOL_KERNEL(MaxPool3DGradOp, MaxPoolGradBase, 3, 1, false);
KVU_MAX_POOL_KERNEL(KaveroMaxPoolGradOp, MaxPoolGradBase, 2, 1, true);
KVU_MAX_POOL_KERNEL(KaveroMaxPoolGradV2Op, MaxPoolGradBase, 2, 2, true);

#undef KVU_MAX_POOL_KERNEL

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_MAXPOOL_OP_H_
