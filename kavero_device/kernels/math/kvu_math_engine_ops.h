// Elementwise kernels written as expression-engine formulas: Square, Xlogy, Xlog1py, Lgamma,
// BesselI0 and Ndtri. Each class only records its formula; the engine turns it into nodes.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_MATH_ENGINE_OPS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_MATH_ENGINE_OPS_H_

#include <vector>

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"

namespace tensorflow_kvu {

class SquareOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit SquareOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// z = 0 where x == 0 (whatever y is), else x * log(y).
class XlogyOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit XlogyOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// z = 0 where x == 0, else x * log1p(y).
class Xlog1pyOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit Xlog1pyOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// |x - y| <= tolerance, for inputs of the same shape (no broadcasting).
class ApproximateEqualOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit ApproximateEqualOp(tensorflow::OpKernelConstruction* c);
  void BuildFormula() override;

 private:
  float tolerance_ = 1e-5f;
};

// The accelerator's gammaln, with +inf at the poles (0 and the negative integers).
class LgammaOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit LgammaOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// exp(|x|) times a Chebyshev expansion in |x| (one for |x| <= 8, one above), both evaluated
// for every element and chosen per element.
class BesselI0Op : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit BesselI0Op(tensorflow::OpKernelConstruction* c);
  void BuildFormula() override;

 private:
  std::vector<float> small_coefficients_;
  std::vector<float> large_coefficients_;
};

// sqrt(2) * erfinv(2x - 1).
class NdtriOp : public ArithmEngine {
 public:
  // A formula of elementwise nodes and patched shape tensors; an empty result builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }
  explicit NdtriOp(tensorflow::OpKernelConstruction* c) : ArithmEngine(c) {}
  void BuildFormula() override;
};

// A tensor of the shape in host input 0 ("shape", an int32 vector) and type "dtype", filled
// with zeros ("init" is not read: the result is always initialised).
class EmptyOp : public ArithmEngine {
 public:
  // No device input: the host shape reaches the broadcast through its shape tensor.
  KVU_FOLLOWS_EVERY_CHANGING_DIM()
  explicit EmptyOp(tensorflow::OpKernelConstruction* c);
  void BuildFormula() override;

 private:
  tensorflow::DataType dtype_ = tensorflow::DT_INVALID;
  bool init_ = false;
};

// Shorthands of the formulas: the op's input and output of the given name, and a scalar
// constant of `type`.
namespace formula {
inline TensorHandle Input(ArithmEngine& engine, const char* name) {
  return engine.NamedTensor(name, &ArithmEngine::AddTensorInput);
}
inline TensorHandle Output(ArithmEngine& engine, const char* name) {
  return engine.NamedTensor(name, &ArithmEngine::RegisterOutput);
}
inline TensorHandle Scalar(ArithmEngine& engine, tensorflow::DataType type, float value) {
  return engine.Constant<float>(type, tensorflow::TensorShape(), value);
}
}  // namespace formula

// For two-input formulas with broadcasting: fails the op with TensorFlow's message when x and
// y do not broadcast, and ends the build with an empty output (forwarding input 0 or 1 where
// it can) when their broadcast shape has no elements. Returns whether the formula must stop.
bool StopOnIncompatibleOrEmpty(ArithmEngine& engine, const TensorHandle& x, const TensorHandle& y);

// Records the Clenshaw evaluation of a Chebyshev series (coefficients highest order first,
// at least two) at x; every constant has x's type.
TensorHandle ChebyshevSeries(ArithmEngine& engine, const TensorHandle& x,
                             const std::vector<float>& coefficients);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_MATH_ENGINE_OPS_H_
