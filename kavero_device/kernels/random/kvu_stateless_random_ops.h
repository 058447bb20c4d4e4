// The device kernels of TensorFlow's six stateless uniform random ops. They are expression
// kernels: each build records one or two counter-form Philox nodes and a few arithmetic nodes,
// and the values depend only on the shape and the "seed" (or "key" and "counter") inputs, so
// equal inputs give equal outputs. No seed state is kept.
//
// Integers come from floors of uniform floats: bounds within +-65536 take one draw; any other
// 32-bit range combines two 16-bit draws (the second with counter + 1 and key + 1) into 32
// random bits, taken modulo the range in unsigned 32-bit arithmetic before the lower bound is
// added. 64-bit ranges beyond 32 bits and the 64-bit full-range outputs are refused
// (UNIMPLEMENTED) rather than clamped.
#ifndef KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATELESS_RANDOM_OPS_H_
#define KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATELESS_RANDOM_OPS_H_

#include <cstdint>

#include "kavero_device/kernels/kvu_arithm_engine.h"
#include "kavero_device/kernels/kvu_followed_dims.h"
#include "kavero_device/runtime/op_context_helpers.h"
#include "tensorflow/core/framework/types.h"

namespace tensorflow_kvu {

// The four integer ops: bit 0 clear takes a "seed", set takes "key", "counter" and "alg";
// bit 1 set draws over the whole output type.
enum IntType { UniformInt = 0, UniformIntV2 = 1, UniformFullInt = 2, UniformFullIntV2 = 3 };

class StatelessRandomOpBase : public ArithmEngine {
 public:
  using ArithmEngine::ArithmEngine;
  // The draw's size comes from a shape tensor, so the host shape's values follow the call;
  // the seed does not change shape. An empty draw builds no node.
  tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const {
    return FollowEveryDimUnlessEmptyAtMinimum(dims);
  }

  // int32 values of `shape`: floor(U[lof, hif)) for small or full-range draws, else 32 random
  // bits reduced modulo hi - lo and shifted by lo (see the file comment).
  TensorHandle BuildUniformInt32(bool full_range, int64_t lo, int64_t hi, int32_t third,
                                 const TensorHandle& counter, const TensorHandle& key,
                                 const tensorflow::TensorShape& shape, float lof, float hif);

 protected:
  // Declares "shape" and the seed inputs (the next input counter positions), validates them and
  // reads the output shape. Makes the counter and key values. False when the build failed.
  bool DeclareShapeAndSeed(bool with_seed, tensorflow::TensorShape* shape, TensorHandle* counter,
                           TensorHandle* key);
  // Host value of the next TensorFlow input (not a graph tensor): advances the input counter.
  const tensorflow::Tensor& NextHostInput();
  // Ends the build of an empty output; true when `shape` has no elements.
  bool EndIfEmpty(const tensorflow::TensorShape& shape);
  void Fail(const tensorflow::Status& s);
  // One counter-form Philox draw of `type` in [low, high).
  TensorHandle Philox(const TensorHandle& counter, const TensorHandle& key,
                      const tensorflow::TensorShape& shape, tensorflow::DataType type, float low,
                      float high, int32_t third);
};

// "StatelessRandomUniform" (two inputs) and "StatelessRandomUniformV2": floats in [0, 1).
template <typename Tshape>
class StatelessRandomUniformBase : public StatelessRandomOpBase {
 public:
  explicit StatelessRandomUniformBase(tensorflow::OpKernelConstruction* construction)
      : StatelessRandomOpBase(construction) {
    const tensorflow::Status s = construction->GetAttr("dtype", &dtype_);
    if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(construction, s);
  }
  void BuildFormula() override;

 private:
  tensorflow::DataType dtype_ = tensorflow::DT_FLOAT;
  bool with_seed_ = true;
};

template <IntType K, typename T, typename Tshape>
class StatelessRandomUniformIntOps : public StatelessRandomOpBase {
 public:
  explicit StatelessRandomUniformIntOps(tensorflow::OpKernelConstruction* construction)
      : StatelessRandomOpBase(construction) {
    if (full_range_) {
      const tensorflow::Status s = construction->GetAttr("dtype", &dtype_);
      if (!s.ok()) KVU_FAIL_OP_REQUIRES_OK(construction, s);
    }
  }
  void BuildFormula() override;

 private:
  tensorflow::DataType dtype_ = tensorflow::DataTypeToEnum<T>::value;
  const bool with_seed_ = (K & 1) == 0;
  const bool full_range_ = (K & 2) != 0;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_RANDOM_KVU_STATELESS_RANDOM_OPS_H_
