// The kernel bases of the elementwise kernel families.
//
// BinaryOpKernel: a subclass names its TensorFlow op and the binary op type of its node; the
// base checks the inputs (broadcastable, same type) when they are bound, aligns their ranks
// with the output by reshapes, folds dimensions above MaxSupportedRank, casts inputs (and the
// result back) for the types the node does not handle, orders unsigned comparisons correctly,
// and adds the one binary node.
//
//   class AddKernel : public BinaryOp {
//    public:
//     explicit AddKernel(OpKernelConstruction* c) : BinaryOp(c, "Add", op_type::ADD) {}
//   };
//
// The order of the virtual operations continues KaveroKernel's and is part of the plug-in's
// exported interface: never reorder.
#ifndef KAVERO_DEVICE_KERNELS_KVU_BASE_KERNELS_H_
#define KAVERO_DEVICE_KERNELS_KVU_BASE_KERNELS_H_

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "absl/types/optional.h"
#include "corvane_helpers/binary_and_n_node_builder.h"
#include "corvane_helpers/cast_node_builder.h"
#include "corvane_helpers/tensor.h"
#include "corvane_helpers/unary_node_builder.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

// Whether two shapes broadcast against each other (NumPy rules; a scalar broadcasts to all).
bool broadcast_possible(const tensorflow::TensorShape& a, const tensorflow::TensorShape& b);

class BinaryOpKernel : public KaveroKernel {
 public:
  using op_type = corvane_helpers::graph_builder::binary_and_n_node_builder::op_type;
  using CastType = corvane_helpers::graph_builder::cast_node_builder::CastType;
  using TensorPair = std::pair<std::reference_wrapper<corvane_helpers::tensor>,
                               std::reference_wrapper<corvane_helpers::tensor>>;

  explicit BinaryOpKernel(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}

  void AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                            corvane_helpers::tensor*& out, bool persistent) override;
  void SetCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                       corvane_helpers::tensor& t) override;
  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  virtual std::string OpName() const = 0;
  virtual op_type OpType() const = 0;
  // Fails the op unless every input broadcasts against input 0 and has its type.
  virtual void VerifyInputTypes(tensorflow::OpKernelContext* ctx);
  // The largest output rank the node handles without folding dimensions.
  virtual int MaxSupportedRank() const { return 8; }
  // Elementwise: the node's shape rule follows every dimension up to the rank it handles.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUpToRank(dims, MaxSupportedRank());
  }

  bool OutputTypeIsBool() const;
  // An ordered comparison of unsigned 32/64-bit inputs, which are compared as signed 32-bit
  // integers after the cast and need their sign bits flipped.
  bool NeedsCmpWorkaround(tensorflow::OpKernelContext* ctx) const;
  // The cast type both inputs go to before the node of `type`, or none.
  static absl::optional<CastType> InputCastTypeOpt(tensorflow::OpKernelContext* ctx, op_type type);
  // Reshapes `t` to `shape` padded with leading 1s up to `rank` dimensions.
  void AddReshapeOp(tensorflow::OpKernelContext* ctx,
                    corvane_helpers::shape_types::dimension_count_t rank,
                    tensorflow::TensorShape shape, corvane_helpers::tensor*& t);
  // Brings both inputs to `rank` runtime dimensions.
  void AdjustInputShapes(tensorflow::OpKernelContext* ctx,
                         corvane_helpers::shape_types::dimension_count_t rank, TensorPair& inputs);
};

// A binary kernel whose op name and op type are given at construction.
class BinaryOp : public BinaryOpKernel {
 public:
  BinaryOp(tensorflow::OpKernelConstruction* c, std::string op_name, op_type type)
      : BinaryOpKernel(c), op_name_(std::move(op_name)), type_(type) {}
  std::string OpName() const override { return op_name_; }
  op_type OpType() const override { return type_; }

 private:
  std::string op_name_;
  op_type type_;
};

// Folds the trailing dimensions of `shape` into one so that it has `max_rank` dimensions;
// shapes of at most `max_rank` dimensions are returned unchanged. REQUIRES: max_rank > 0.
tensorflow::TensorShape FoldTrailingDims(const tensorflow::TensorShape& shape, int max_rank);

// A one-input elementwise kernel whose node the unary node builder knows by an op type. The
// output has the input's shape.
class UnaryOpKernel : public KaveroKernel {
 public:
  using op_type = corvane_helpers::graph_builder::unary_node_builder::op_type;
  explicit UnaryOpKernel(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  virtual std::string OpName() const = 0;
  virtual op_type OpType() const = 0;
  virtual int MaxSupportedRank() const { return 8; }
  // Elementwise: the node's shape rule follows every dimension up to the rank it handles.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUpToRank(dims, MaxSupportedRank());
  }
};

// A unary kernel whose op name and op type are given at construction.
class UnaryOp : public UnaryOpKernel {
 public:
  UnaryOp(tensorflow::OpKernelConstruction* c, std::string op_name, op_type type)
      : UnaryOpKernel(c), op_name_(std::move(op_name)), type_(type) {}
  std::string OpName() const override { return op_name_; }
  op_type OpType() const override { return type_; }

 private:
  std::string op_name_;
  op_type type_;
};

// A kernel that becomes one node "<KernelNamePrefix><type suffix of input 0>" fed by the
// inputs InputIndices names, in that order. The output has the shape of input 0.
class SimpleOpKernel : public KaveroKernel {
 public:
  explicit SimpleOpKernel(tensorflow::OpKernelConstruction* c) : KaveroKernel(c) {}

  void AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph,
                             KvuTensorRefs& outputs,
                             const std::vector<int>& output_indices) override;

  virtual int MaxSupportedRank() const { return 8; }
  // Elementwise: the node's shape rule follows every dimension up to the rank it handles.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUpToRank(dims, MaxSupportedRank());
  }
  virtual std::string KernelNamePrefix() const = 0;
  virtual std::string OpName() const = 0;
  virtual std::vector<int> InputIndices() const = 0;
  // The node's parameter record, stored in `ctx`'s parameter store; null for none.
  virtual const void* NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) {
    return nullptr;
  }
  virtual uint32_t NodeParamsSize() const { return 0; }
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_BASE_KERNELS_H_
