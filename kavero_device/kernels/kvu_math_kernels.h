// The registration block of the elementwise math kernels (kvu_math_kernels.cc) and the way
// kernel files of the family hand their kernels to it.
//
// The block queues one KaveroOpRegistrar per math op, in a fixed order, at library load. The
// kernel classes of many of those ops live in files of their own; such a file does not queue a
// registrar itself but provides the block with the callback that registers the op's variants:
//
//   void RegisterAbs(KaveroOpRegistrar& r) {
//     math_registration::TypeVariants<AbsOp>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32});
//   }
//   KVU_MATH_OP_REGISTRATION("Abs", RegisterAbs);
//
// Providers are looked up by op name when OpRegistrarData::Build runs the block's registrar of
// that op (device creation, after every static initializer has run), so the files may be
// initialized in any order. A block op that nobody provides registers no variant (Build logs
// that), and a provided name that the block does not queue is never run.
//
// A kernel that the block registers directly at load (no registrar) is registered from its own
// file's static initializer with RegisterNow.
#ifndef KAVERO_DEVICE_KERNELS_KVU_MATH_KERNELS_H_
#define KAVERO_DEVICE_KERNELS_KVU_MATH_KERNELS_H_

#include <initializer_list>
#include <typeinfo>

#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/kernel_def_builder.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/types.pb.h"

namespace tensorflow_kvu {
namespace math_registration {

using Factory = tensorflow::OpKernel* (*)(tensorflow::OpKernelConstruction*);

template <typename Op>
tensorflow::OpKernel* Create(tensorflow::OpKernelConstruction* c) {
  return new Op(c);
}

// Records `callback` as what the block's registrar of `op_name` runs. Called from static
// initializers; a second provider for the same op is ignored (and logged). Returns true.
bool Provide(const char* op_name, KaveroOpRegistrar::Callback callback);

// The provided callback of `op_name`, or null.
KaveroOpRegistrar::Callback Provided(const std::string& op_name);

// One queued variant of class Op on the registrar's op: `configure` (any callable taking the
// KernelDefBuilder&) adds its type constraints and host-memory arguments. Counts the variant
// as supported for every device generation.
template <typename Op, typename Configure>
void Variant(KaveroOpRegistrar& r, Configure configure) {
  if (r.counters != nullptr) ++r.counters->OP_supported_for_all_devices;
  tensorflow::KernelDefBuilder builder(r.op_name.c_str());
  builder.Device(tensorflow::DEVICE_KVU);
  configure(builder);
  r.variants.emplace_back(builder.Build(), typeid(Op).name(), &Create<Op>);
}

// One variant of class Op per type of attribute `attr`, in the given order; `host_memory`
// (may be null) is kept in host memory in every variant.
template <typename Op>
void TypeVariants(KaveroOpRegistrar& r, const char* attr,
                  std::initializer_list<tensorflow::DataType> types,
                  const char* host_memory = nullptr) {
  for (tensorflow::DataType type : types) {
    Variant<Op>(r, [&](tensorflow::KernelDefBuilder& b) {
      b.TypeConstraint(attr, type);
      if (host_memory != nullptr) b.HostMemory(host_memory);
    });
  }
}

// The variants of the kernels that compute in the device's floating types: float and bfloat16,
// or float alone.
template <typename Op>
void FloatTypes(KaveroOpRegistrar& r) {
  TypeVariants<Op>(r, "T", {tensorflow::DT_FLOAT, tensorflow::DT_BFLOAT16});
}
template <typename Op>
void Float32Only(KaveroOpRegistrar& r) {
  TypeVariants<Op>(r, "T", {tensorflow::DT_FLOAT});
}

// Adds the counters of a variant whose attribute is constrained to a list of `length` types.
void CountList(KaveroOpRegistrar& r, size_t length);

// Registers one kernel with TensorFlow at once (load time), named `class_name`; the
// registration lives as long as the process.
void RegisterNow(tensorflow::KernelDefBuilder& builder, const char* class_name, Factory factory);

// Registers class Op for `op` on "KVU" at once, one kernel per type of "T", named `class_name`.
template <typename Op>
void RegisterNowForTypes(const char* op, const char* class_name,
                         std::initializer_list<tensorflow::DataType> types) {
  for (tensorflow::DataType type : types) {
    tensorflow::KernelDefBuilder b(op);
    b.Device(tensorflow::DEVICE_KVU).TypeConstraint("T", type);
    RegisterNow(b, class_name, &Create<Op>);
  }
}

}  // namespace math_registration
}  // namespace tensorflow_kvu

#define KVU_MATH_CONCAT_INNER(a, b) a##b
#define KVU_MATH_CONCAT(a, b) KVU_MATH_CONCAT_INNER(a, b)
// Provides `callback` for the block's registrar of op `op_name` (a string literal).
#define KVU_MATH_OP_REGISTRATION(op_name, callback)                                            \
  static const bool KVU_MATH_CONCAT(kvu_math_provided_, __COUNTER__) __attribute__((unused)) = \
      ::tensorflow_kvu::math_registration::Provide(op_name, &(callback))

#endif  // KAVERO_DEVICE_KERNELS_KVU_MATH_KERNELS_H_
