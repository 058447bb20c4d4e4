// The registration block of the elementwise math kernels (kvu_math_kernels.cc) and the way
// kernel files of the family hand their kernels to it.
//
// The block queues one KaveroOpRegistrar per math op, in a fixed order, at library load. The
// kernel classes of those ops live in files of their own; such a file does not queue a
// registrar itself but provides the block with the callback that registers the op's variants,
// one line per op:
//
//   KVU_MATH_OP_TYPES("Cos", CosOp, kFloatTypes);            // one variant per type of "T"
//   KVU_MATH_OP_REGISTRATION("NotEqual", RegisterNotEqual);  // any other callback
//
// Providers are looked up by op name when OpRegistrarData::Build runs the block's registrar of
// that op (device creation, after every static initializer has run), so the files may be
// initialized in any order. Build first checks the tables against each other (CheckProviders):
// a queued op without a provider, a provider of an op the block does not queue, a second
// provider of one op, or a pending op (PendingMathOps: a kernel family not built yet) that
// has a provider all stop it.
//
// A kernel that the block registers directly at load (no registrar) is registered from its own
// file's static initializer with registration::RegisterNowForTypes.
#ifndef KAVERO_DEVICE_KERNELS_MATH_KVU_MATH_KERNELS_H_
#define KAVERO_DEVICE_KERNELS_MATH_KVU_MATH_KERNELS_H_

#include <map>
#include <set>
#include <string>
#include <vector>

#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/lib/core/status.h"

namespace tensorflow_kvu {
namespace math_registration {

// Records `callback` as what the block's registrar of `op_name` runs. Called from static
// initializers. Returns true.
bool Provide(const char* op_name, KaveroOpRegistrar::Callback callback);

// The provided callback of `op_name`, or null.
KaveroOpRegistrar::Callback Provided(const std::string& op_name);

// The ops the block queued, in queue order.
const std::vector<std::string>& QueuedMathOps();
// Op name -> how many kernel files provided it.
std::map<std::string, int> ProviderCounts();
// The block's ops whose kernel families are not built yet; they queue, register no kernel, and
// must have no provider. A family that lands removes its names from this list.
const std::set<std::string>& PendingMathOps();

// Checks the three tables above against each other; every mismatch is named in the error.
tensorflow::Status CheckProviders(const std::vector<std::string>& queued,
                                  const std::map<std::string, int>& provider_counts,
                                  const std::set<std::string>& pending);

}  // namespace math_registration
}  // namespace tensorflow_kvu

#define KVU_MATH_CONCAT_INNER(a, b) a##b
#define KVU_MATH_CONCAT(a, b) KVU_MATH_CONCAT_INNER(a, b)
// Provides `callback` (a function or captureless lambda taking KaveroOpRegistrar&) for the
// block's registrar of op `op_name` (a string literal).
#define KVU_MATH_OP_REGISTRATION(op_name, callback)                                            \
  static const bool KVU_MATH_CONCAT(kvu_math_provided_, __COUNTER__) __attribute__((unused)) = \
      ::tensorflow_kvu::math_registration::Provide(op_name, (callback))
// Provides a callback that registers one variant of kernel class `Op` per type of `types` (a
// registration:: type list or a braced list of DT_ names) for the attribute "T".
#define KVU_MATH_OP_TYPES(op_name, Op, ...)                                           \
  KVU_MATH_OP_REGISTRATION(op_name, [](::tensorflow_kvu::KaveroOpRegistrar& r) {      \
    using namespace ::tensorflow_kvu::registration; /* NOLINT: the type-list names */ \
    TypeVariants<Op>(r, "T", __VA_ARGS__);                                            \
  })

#endif  // KAVERO_DEVICE_KERNELS_MATH_KVU_MATH_KERNELS_H_
