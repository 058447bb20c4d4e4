// One-node activation kernels with a fixed parameter record: Elu, Selu, LeakyRelu (with their
// gradients), Rint and IsInf. Each is a simple kernel (one named node fed by the TensorFlow
// inputs in order) whose node works on at most five dimensions, so inputs of higher rank are
// folded around it; the record is copied into the build context's parameter store.
#ifndef KAVERO_DEVICE_KERNELS_NN_KVU_ACTIVATION_OPS_H_
#define KAVERO_DEVICE_KERNELS_NN_KVU_ACTIVATION_OPS_H_

#include <string>
#include <vector>

#include "corvane/node_params.h"
#include "kavero_device/kernels/kvu_base_kernels.h"

namespace tensorflow_kvu {

// The SELU constants in single precision (the nearest floats to the published values).
constexpr float kSeluScale = 1.05070102214813232421875f;
constexpr float kSeluAlpha = 1.67326319217681884765625f;

class FiveDimsNodeKernel : public SimpleOpKernel {
 public:
  explicit FiveDimsNodeKernel(tensorflow::OpKernelConstruction* c) : SimpleOpKernel(c) {}
  int MaxSupportedRank() const override { return 5; }
};

class EluOp : public FiveDimsNodeKernel {
 public:
  explicit EluOp(tensorflow::OpKernelConstruction* c) : FiveDimsNodeKernel(c) {}
  std::string KernelNamePrefix() const override { return "elu_fwd_"; }
  std::string OpName() const override { return "Elu"; }
  std::vector<int> InputIndices() const override { return {0}; }
  const void* NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) override;
  uint32_t NodeParamsSize() const override { return sizeof(ns_EluKernel::Params); }

 private:
  float alpha_ = 1.0f;
};

// Inputs (gradients, outputs of the forward op).
class EluGradOp : public FiveDimsNodeKernel {
 public:
  explicit EluGradOp(tensorflow::OpKernelConstruction* c) : FiveDimsNodeKernel(c) {}
  std::string KernelNamePrefix() const override { return "elu_bwd_"; }
  std::string OpName() const override { return "EluGrad"; }
  std::vector<int> InputIndices() const override { return {0, 1}; }
  const void* NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) override;
  uint32_t NodeParamsSize() const override { return sizeof(ns_EluKernel::ParamsV2); }

 private:
  float alpha_ = 1.0f;
};

class SeluOp : public FiveDimsNodeKernel {
 public:
  explicit SeluOp(tensorflow::OpKernelConstruction* c) : FiveDimsNodeKernel(c) {}
  std::string KernelNamePrefix() const override { return "selu_fwd_"; }
  std::string OpName() const override { return "Selu"; }
  std::vector<int> InputIndices() const override { return {0}; }
  const void* NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) override;
  uint32_t NodeParamsSize() const override { return sizeof(ns_SeluKernel::Params); }

 private:
  float alpha_ = kSeluAlpha;
  float scale_ = kSeluScale;
};

// Inputs (gradients, outputs of the forward op).
class SeluGradOp : public FiveDimsNodeKernel {
 public:
  explicit SeluGradOp(tensorflow::OpKernelConstruction* c) : FiveDimsNodeKernel(c) {}
  std::string KernelNamePrefix() const override { return "selu_bwd_"; }
  std::string OpName() const override { return "SeluGrad"; }
  std::vector<int> InputIndices() const override { return {0, 1}; }
  const void* NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) override;
  uint32_t NodeParamsSize() const override { return sizeof(ns_SeluKernel::ParamsV2); }

 private:
  float alpha_ = kSeluAlpha;
  float scale_ = kSeluScale;
};

// Reads "alpha"; any value reaches the node unchanged.
class LeakyReluOp : public FiveDimsNodeKernel {
 public:
  explicit LeakyReluOp(tensorflow::OpKernelConstruction* c);
  std::string KernelNamePrefix() const override { return "leakyrelu_fwd_"; }
  std::string OpName() const override { return "LeakyRelu"; }
  std::vector<int> InputIndices() const override { return {0}; }
  const void* NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) override;
  uint32_t NodeParamsSize() const override { return sizeof(ns_LeakyReluKernel::Params); }

 private:
  float alpha_ = 0.2f;
};

// Inputs (gradients, features).
class LeakyReluGradOp : public FiveDimsNodeKernel {
 public:
  explicit LeakyReluGradOp(tensorflow::OpKernelConstruction* c);
  std::string KernelNamePrefix() const override { return "leakyrelu_bwd_"; }
  std::string OpName() const override { return "LeakyReluGrad"; }
  std::vector<int> InputIndices() const override { return {0, 1}; }
  const void* NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) override;
  uint32_t NodeParamsSize() const override { return sizeof(ns_LeakyReluKernel::Params); }

 private:
  float alpha_ = 0.2f;
};

// Round half to even.
class RintOp : public FiveDimsNodeKernel {
 public:
  explicit RintOp(tensorflow::OpKernelConstruction* c) : FiveDimsNodeKernel(c) {}
  std::string KernelNamePrefix() const override { return "round_fwd_"; }
  std::string OpName() const override { return "Rint"; }
  std::vector<int> InputIndices() const override { return {0}; }
  const void* NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) override;
  uint32_t NodeParamsSize() const override { return sizeof(ns_RoundKernel::Params); }

 private:
  int32_t mode_ = 1;
};

// Boolean output; the node is named after the input's type.
class IsInfOp : public FiveDimsNodeKernel {
 public:
  explicit IsInfOp(tensorflow::OpKernelConstruction* c) : FiveDimsNodeKernel(c) {}
  std::string KernelNamePrefix() const override { return "isinf_fwd_"; }
  std::string OpName() const override { return "IsInf"; }
  std::vector<int> InputIndices() const override { return {0}; }
  const void* NodeParams(corvane_helpers::graph_builder::graph_build_context& ctx) override;
  uint32_t NodeParamsSize() const override { return sizeof(ns_IsInfKernel::Params); }
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_NN_KVU_ACTIVATION_OPS_H_
