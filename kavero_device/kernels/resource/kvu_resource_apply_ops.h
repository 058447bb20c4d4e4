// Optimizer-apply kernels: TensorFlow's "ResourceApply*" ops written as
// expression formulas that update the variable and its slot variables in their
// own memory.
//
// Each builder binds the op's inputs in the op's input order (the engine takes
// the next input index per binding), compares the shapes of var, its slots and
// the gradient, and records the update only when nothing failed so far.
// Hyper-parameters are scalar device inputs: nothing is read or computed on the
// host.
#ifndef KAVERO_DEVICE_KERNELS_RESOURCE_KVU_RESOURCE_APPLY_OPS_H_
#define KAVERO_DEVICE_KERNELS_RESOURCE_KVU_RESOURCE_APPLY_OPS_H_

#include <cstdint>
#include <vector>

#include "absl/types/optional.h"

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// Shared steps of every optimizer builder.
class ResourceApplyEngine : public ArithmEngine {
 public:
  using ArithmEngine::ArithmEngine;
  // The records hold hyper-parameters, no size. A dense gradient has its variable's shape; a
  // sparse one's row count is the index count, which the gathers, the formula and the
  // scatter-back take from their inputs.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()

 protected:
  TensorHandle Variable(const char* name) {
    return NamedTensor(name, &ArithmEngine::AddVariableInput);
  }
  TensorHandle Scalar(const char* name) { return NamedTensor(name, &ArithmEngine::AddScalarInput); }
  TensorHandle Input(const char* name) { return NamedTensor(name, &ArithmEngine::AddTensorInput); }
  // Fails the op with InvalidArgument when the two shapes differ.
  void CheckSameShape(const TensorHandle& a, const TensorHandle& b, const char* name_a,
                      const char* name_b);
  // True when neither the op nor the build recorded a failure, a sparse op has rows to update
  // and a dense op's variables have elements: only then is a formula recorded.
  bool GateOpen();
  TensorHandle Const(const TensorHandle& like, float value) {
    return Constant<float>(like.dtype(), tensorflow::TensorShape(), value);
  }

  // Set by a sparse build whose index list is empty.
  bool no_rows_ = false;
  // Set by a sparse build whose index list has rows; never by a dense op.
  bool has_rows_ = false;
};

class ResourceApplyGradientDescentOp : public ResourceApplyEngine {
 public:
  using ResourceApplyEngine::ResourceApplyEngine;
  void BuildFormula() override;
};

class ResourceApplyAdamOp : public ResourceApplyEngine {
 public:
  explicit ResourceApplyAdamOp(tensorflow::OpKernelConstruction* c);
  void BuildFormula() override;

 private:
  bool use_nesterov_ = false;
};

class ResourceApplyAdaMaxOp : public ResourceApplyEngine {
 public:
  using ResourceApplyEngine::ResourceApplyEngine;
  void BuildFormula() override;
};

class ResourceApplyAdamWithAmsgradOp : public ResourceApplyEngine {
 public:
  using ResourceApplyEngine::ResourceApplyEngine;
  void BuildFormula() override;
};

class ResourceApplyAddSignOp : public ResourceApplyEngine {
 public:
  using ResourceApplyEngine::ResourceApplyEngine;
  void BuildFormula() override;
};

class ResourceApplyPowerSignOp : public ResourceApplyEngine {
 public:
  using ResourceApplyEngine::ResourceApplyEngine;
  void BuildFormula() override;
};

class ResourceApplySparseBase;

// The rows a sparse update gathered, written back when the scope ends: each variable whose value
// the formula replaced gets one "scatter_nd_update_fwd_" node of its new rows into its full
// value; a variable the formula left alone keeps its full value, with no node.
class SparseUpdateScope {
 public:
  SparseUpdateScope(ResourceApplySparseBase* kernel, int size);
  SparseUpdateScope(SparseUpdateScope&& other);
  SparseUpdateScope(const SparseUpdateScope&) = delete;
  SparseUpdateScope& operator=(const SparseUpdateScope&) = delete;
  ~SparseUpdateScope();

  // `handle` (a variable's handle) now holds `gathered`, the rows of `full`.
  void Add(TensorHandle* handle, const TensorHandle& full, const TensorHandle& gathered);

 private:
  struct Entry {
    TensorHandle* handle;
    TensorHandle full;
    TensorHandle gathered;
  };
  ResourceApplySparseBase* kernel_;
  std::vector<Entry> entries_;
};

// The base of the optimizer families that serve a dense and a sparse op with
// one builder; the members hold the family's construction settings. A sparse op updates the
// rows named by its "indices" input: the formula runs on the gathered rows of the variable and
// its slots, which are scattered back afterwards. Repeated indices are not combined: each reads
// the same stored row and one of the updated rows is kept.
class ResourceApplySparseBase : public ResourceApplyEngine {
 public:
  using ResourceApplyEngine::ResourceApplyEngine;

  // Dense op: an empty scope, nothing bound. Sparse op: binds the next input as "indices",
  // gives each handle (variable first) its gathered rows and keeps the indices, reshaped to
  // [N, 1], for the scatter-back of the returned scope.
  absl::optional<SparseUpdateScope> GatherForSparseUpdate(TensorHandle& var, TensorHandle& slot);
  absl::optional<SparseUpdateScope> GatherForSparseUpdate(TensorHandle& var, TensorHandle& slot1,
                                                          TensorHandle& slot2);
  // One "gather_fwd_" node: the rows of `value` named by `indices` (axis 0, no batch dims).
  TensorHandle GatherRows(const TensorHandle& value, const TensorHandle& indices);
  // The "indices" input reshaped to [N, 1] by the last sparse gather.
  const absl::optional<TensorHandle>& sparse_indices() const { return sparse_indices_; }

 protected:
  // Binds "indices" and starts a scope for `count` gathered tensors (the RMSProp builder, which
  // gathers three or four, calls it and Gather itself).
  SparseUpdateScope BeginSparseUpdate(int count);
  // Replaces `*handle`'s value by its rows and files the pair in `scope`.
  void Gather(SparseUpdateScope& scope, TensorHandle* handle);

  // Both point into one build's records: set afresh by every sparse build (emplace, never
  // assigned over: assigning to a handle reads the record it points to).
  absl::optional<TensorHandle> sparse_indices_;
  absl::optional<TensorHandle> indices_;
  bool is_sparse_ = false;

 private:
  friend class SparseUpdateScope;

 protected:
  // "update_slots" (Adagrad), "use_nesterov" (Keras momentum), centered
  // (RMSProp).
  bool family_option_ = false;
  int32_t version_ = 1;
};

class ResourceApplyKerasMomentumBase : public ResourceApplySparseBase {
 public:
  ResourceApplyKerasMomentumBase(tensorflow::OpKernelConstruction* c, bool is_sparse);
  void BuildFormula() override;
};

class ResourceApplyKerasMomentumOp : public ResourceApplyKerasMomentumBase {
 public:
  explicit ResourceApplyKerasMomentumOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyKerasMomentumBase(c, false) {}
};

class ResourceSparseApplyKerasMomentumOp : public ResourceApplyKerasMomentumBase {
 public:
  explicit ResourceSparseApplyKerasMomentumOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyKerasMomentumBase(c, true) {}
};

class ResourceApplyAdadeltaBase : public ResourceApplySparseBase {
 public:
  ResourceApplyAdadeltaBase(tensorflow::OpKernelConstruction* c, bool is_sparse)
      : ResourceApplySparseBase(c) {
    is_sparse_ = is_sparse;
  }
  void BuildFormula() override;
};

class ResourceApplyAdadeltaOp : public ResourceApplyAdadeltaBase {
 public:
  explicit ResourceApplyAdadeltaOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyAdadeltaBase(c, false) {}
};

class ResourceSparseApplyAdadeltaOp : public ResourceApplyAdadeltaBase {
 public:
  explicit ResourceSparseApplyAdadeltaOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyAdadeltaBase(c, true) {}
};

// Version 1 scales by rsqrt(accum); version 2 divides by sqrt(accum) + epsilon.
class ResourceApplyAdagradBase : public ResourceApplySparseBase {
 public:
  ResourceApplyAdagradBase(tensorflow::OpKernelConstruction* c, int version, bool is_sparse);
  void BuildFormula() override;
};

class ResourceApplyAdagradOp : public ResourceApplyAdagradBase {
 public:
  explicit ResourceApplyAdagradOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyAdagradBase(c, 1, false) {}
};

class ResourceApplyAdagradV2Op : public ResourceApplyAdagradBase {
 public:
  explicit ResourceApplyAdagradV2Op(tensorflow::OpKernelConstruction* c)
      : ResourceApplyAdagradBase(c, 2, false) {}
};

class ResourceSparseApplyAdagradOp : public ResourceApplyAdagradBase {
 public:
  explicit ResourceSparseApplyAdagradOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyAdagradBase(c, 1, true) {}
};

class ResourceSparseApplyAdagradV2Op : public ResourceApplyAdagradBase {
 public:
  explicit ResourceSparseApplyAdagradV2Op(tensorflow::OpKernelConstruction* c)
      : ResourceApplyAdagradBase(c, 2, true) {}
};

class ResourceApplyProximalAdagradBase : public ResourceApplySparseBase {
 public:
  ResourceApplyProximalAdagradBase(tensorflow::OpKernelConstruction* c, bool is_sparse)
      : ResourceApplySparseBase(c) {
    is_sparse_ = is_sparse;
  }
  void BuildFormula() override;
};

class ResourceApplyProximalAdagradOp : public ResourceApplyProximalAdagradBase {
 public:
  explicit ResourceApplyProximalAdagradOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyProximalAdagradBase(c, false) {}
};

class ResourceSparseApplyProximalAdagradOp : public ResourceApplyProximalAdagradBase {
 public:
  explicit ResourceSparseApplyProximalAdagradOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyProximalAdagradBase(c, true) {}
};

// FTRL-proximal. Version 2 adds the shrinkage term to the gradient of the linear slot; with
// "multiply_linear_by_lr" it is TensorFlow's scaled form, whose linear term carries the
// learning rate.
class ResourceApplyFtrlBase : public ResourceApplySparseBase {
 public:
  ResourceApplyFtrlBase(tensorflow::OpKernelConstruction* c, int version, bool is_sparse);
  void BuildFormula() override;

 private:
  bool multiply_linear_by_lr_ = false;
};

class ResourceApplyFtrlOp : public ResourceApplyFtrlBase {
 public:
  explicit ResourceApplyFtrlOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyFtrlBase(c, 1, false) {}
};

class ResourceApplyFtrlV2Op : public ResourceApplyFtrlBase {
 public:
  explicit ResourceApplyFtrlV2Op(tensorflow::OpKernelConstruction* c)
      : ResourceApplyFtrlBase(c, 2, false) {}
};

class ResourceSparseApplyFtrlOp : public ResourceApplyFtrlBase {
 public:
  explicit ResourceSparseApplyFtrlOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyFtrlBase(c, 1, true) {}
};

class ResourceSparseApplyFtrlV2Op : public ResourceApplyFtrlBase {
 public:
  explicit ResourceSparseApplyFtrlV2Op(tensorflow::OpKernelConstruction* c)
      : ResourceApplyFtrlBase(c, 2, true) {}
};

class ResourceApplyRMSPropBase : public ResourceApplySparseBase {
 public:
  ResourceApplyRMSPropBase(tensorflow::OpKernelConstruction* c, bool centered, bool is_sparse);
  void BuildFormula() override;
};

class ResourceApplyRMSPropOp : public ResourceApplyRMSPropBase {
 public:
  explicit ResourceApplyRMSPropOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyRMSPropBase(c, false, false) {}
};

class ResourceApplyCenteredRMSPropOp : public ResourceApplyRMSPropBase {
 public:
  explicit ResourceApplyCenteredRMSPropOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyRMSPropBase(c, true, false) {}
};

class ResourceSparseApplyRMSPropOp : public ResourceApplyRMSPropBase {
 public:
  explicit ResourceSparseApplyRMSPropOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyRMSPropBase(c, false, true) {}
};

class ResourceSparseApplyCenteredRMSPropOp : public ResourceApplyRMSPropBase {
 public:
  explicit ResourceSparseApplyCenteredRMSPropOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyRMSPropBase(c, true, true) {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RESOURCE_KVU_RESOURCE_APPLY_OPS_H_
