// Optimizer-apply kernels: TensorFlow's "ResourceApply*" ops written as
// expression formulas that update the variable and its slot variables in their
// own memory.
//
// Each builder binds the op's inputs in the op's input order (the engine takes
// the next input index per binding), compares the shapes of var, its slots and
// the gradient, and records the update only when nothing failed so far.
// Hyper-parameters are scalar device inputs: nothing is read or computed on the
// host. Only the dense ops are served for now: the sparse ones need gather and
// scatter nodes that the runtime does not offer yet.
#ifndef KAVERO_DEVICE_KERNELS_KVU_RESOURCE_APPLY_OPS_H_
#define KAVERO_DEVICE_KERNELS_KVU_RESOURCE_APPLY_OPS_H_

#include <cstdint>

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "tensorflow/core/framework/op_kernel.h"

namespace tensorflow_kvu {

// Shared steps of every optimizer builder.
class ResourceApplyEngine : public ArithmEngine {
 public:
  using ArithmEngine::ArithmEngine;

 protected:
  TensorHandle Variable(const char* name) {
    return NamedTensor(name, &ArithmEngine::AddVariableInput);
  }
  TensorHandle Scalar(const char* name) { return NamedTensor(name, &ArithmEngine::AddScalarInput); }
  TensorHandle Input(const char* name) { return NamedTensor(name, &ArithmEngine::AddTensorInput); }
  // Fails the op with InvalidArgument when the two shapes differ.
  void CheckSameShape(const TensorHandle& a, const TensorHandle& b, const char* name_a,
                      const char* name_b);
  // True when neither the op nor the build recorded a failure: only then is a
  // formula recorded.
  bool GateOpen();
  TensorHandle Const(const TensorHandle& like, float value) {
    return Constant<float>(like.dtype(), tensorflow::TensorShape(), value);
  }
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

// The base of the optimizer families that serve a dense and a sparse op with
// one builder; the members hold the family's construction settings.
class ResourceApplySparseBase : public ResourceApplyEngine {
 public:
  using ResourceApplyEngine::ResourceApplyEngine;

 protected:
  bool is_sparse_ = false;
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

class ResourceApplyAdadeltaOp : public ResourceApplySparseBase {
 public:
  using ResourceApplySparseBase::ResourceApplySparseBase;
  void BuildFormula() override;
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

class ResourceApplyProximalAdagradOp : public ResourceApplySparseBase {
 public:
  using ResourceApplySparseBase::ResourceApplySparseBase;
  void BuildFormula() override;
};

// Version 2 adds the shrinkage term to the gradient of the linear slot. The
// scaled form
// ("multiply_linear_by_lr" true) is not served: construction fails with
// UNIMPLEMENTED, so such a node runs where a kernel exists for it.
// FTRL-proximal; with "multiply_linear_by_lr" TensorFlow's scaled form, whose linear term
// carries the learning rate.
class ResourceApplyFtrlBase : public ResourceApplySparseBase {
 public:
  ResourceApplyFtrlBase(tensorflow::OpKernelConstruction* c, int version);
  void BuildFormula() override;

 private:
  bool multiply_linear_by_lr_ = false;
};

class ResourceApplyFtrlOp : public ResourceApplyFtrlBase {
 public:
  explicit ResourceApplyFtrlOp(tensorflow::OpKernelConstruction* c) : ResourceApplyFtrlBase(c, 1) {}
};

class ResourceApplyFtrlV2Op : public ResourceApplyFtrlBase {
 public:
  explicit ResourceApplyFtrlV2Op(tensorflow::OpKernelConstruction* c)
      : ResourceApplyFtrlBase(c, 2) {}
};

class ResourceApplyRMSPropBase : public ResourceApplySparseBase {
 public:
  ResourceApplyRMSPropBase(tensorflow::OpKernelConstruction* c, bool centered);
  void BuildFormula() override;
};

class ResourceApplyRMSPropOp : public ResourceApplyRMSPropBase {
 public:
  explicit ResourceApplyRMSPropOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyRMSPropBase(c, false) {}
};

class ResourceApplyCenteredRMSPropOp : public ResourceApplyRMSPropBase {
 public:
  explicit ResourceApplyCenteredRMSPropOp(tensorflow::OpKernelConstruction* c)
      : ResourceApplyRMSPropBase(c, true) {}
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_RESOURCE_APPLY_OPS_H_
