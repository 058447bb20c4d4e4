// Registrations of the reduction kernels: "Sum", "Prod", "Mean", "Min", "Max" and
// "EuclideanNorm" directly at load (axes in host memory), "KaveroSum", "Any" and "All" through
// the math block's registrars.
#include "Eigen/Core"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/math/kvu_math_kernels.h"
#include "kavero_device/kernels/math/kvu_reduction_op.h"

namespace tensorflow_kvu {
namespace {

using namespace registration;  // NOLINT: the type-list names
using tensorflow::DataType;

template <typename T>
struct TypeInfo;
template <>
struct TypeInfo<float> {
  static constexpr DataType kType = DT_FLOAT;
  static constexpr const char* kName = "float";
};
template <>
struct TypeInfo<Eigen::bfloat16> {
  static constexpr DataType kType = DT_BFLOAT16;
  static constexpr const char* kName = "bfloat16";
};
template <>
struct TypeInfo<int> {
  static constexpr DataType kType = DT_INT32;
  static constexpr const char* kName = "int32";
};
template <>
struct TypeInfo<signed char> {
  static constexpr DataType kType = DT_INT8;
  static constexpr const char* kName = "int8";
};
template <>
struct TypeInfo<unsigned char> {
  static constexpr DataType kType = DT_UINT8;
  static constexpr const char* kName = "uint8";
};
template <>
struct TypeInfo<long> {  // NOLINT: int64 as the registered instances name it
  static constexpr DataType kType = DT_INT64;
  static constexpr const char* kName = "int64_t";
};

// One load-time kernel of `op` for (T, Tidx), named "ReductionOp<Plan, T, Tidx>".
template <typename Plan, typename T, typename Tidx>
void RegisterOne(const char* op, const char* plan_name) {
  const std::string name = std::string("ReductionOp<") + plan_name + ", " + TypeInfo<T>::kName +
                           ", " + (TypeInfo<Tidx>::kType == DT_INT32 ? "int32" : "int64_t") + ">";
  RecordFollowedDims<ReductionOp<Plan, T, Tidx>>();
  RegisterNow(tensorflow::KernelDefBuilder(op)
                  .Device(tensorflow::DEVICE_KVU)
                  .TypeConstraint("T", TypeInfo<T>::kType)
                  .TypeConstraint("Tidx", TypeInfo<Tidx>::kType)
                  .HostMemory("reduction_indices"),
              name.c_str(), &Create<ReductionOp<Plan, T, Tidx>>);
}

// Every type of the list with int32 axes, then every type with int64 axes.
template <typename Plan, typename... Ts>
void RegisterTypes(const char* op, const char* plan_name) {
  const int int32_axes[] = {(RegisterOne<Plan, Ts, int>(op, plan_name), 0)...};
  const int int64_axes[] = {(RegisterOne<Plan, Ts, long>(op, plan_name), 0)...};  // NOLINT
  (void)int32_axes;
  (void)int64_axes;
}

template <typename Plan>
void RegisterBoolReduction(KaveroOpRegistrar& r) {
  Variant<ReductionOp<Plan, bool, int>>(r, [](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("Tidx", DT_INT32).HostMemory("reduction_indices");
  });
  Variant<ReductionOp<Plan, bool, long>>(r, [](tensorflow::KernelDefBuilder& b) {  // NOLINT
    b.TypeConstraint("Tidx", DT_INT64).HostMemory("reduction_indices");
  });
}

// "KaveroSum" has no axes input: the Sum kernels with int32 axes reduce over every axis.
void RegisterKaveroSum(KaveroOpRegistrar& r) {
  Variant<ReductionOp<ReduceSumPlan, float, int>>(
      r, [](tensorflow::KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT); });
  Variant<ReductionOp<ReduceSumPlan, Eigen::bfloat16, int>>(
      r, [](tensorflow::KernelDefBuilder& b) { b.TypeConstraint("T", DT_BFLOAT16); });
  Variant<ReductionOp<ReduceSumPlan, int, int>>(
      r, [](tensorflow::KernelDefBuilder& b) { b.TypeConstraint("T", DT_INT32); });
}

KVU_MATH_OP_REGISTRATION("KaveroSum", RegisterKaveroSum);
KVU_MATH_OP_REGISTRATION("Any", RegisterBoolReduction<ReduceAnyPlan>);
KVU_MATH_OP_REGISTRATION("All", RegisterBoolReduction<ReduceAllPlan>);

bool RegisterAtLoad() {
  RegisterTypes<ReduceSumPlan, float, Eigen::bfloat16>("Sum", "ReduceSumPlan");
  RegisterTypes<ReduceSumPlan, int>("Sum", "ReduceSumPlan");
  RegisterTypes<ReduceProdPlan, float, Eigen::bfloat16>("Prod", "ReduceProdPlan");
  RegisterTypes<ReduceProdPlan, int>("Prod", "ReduceProdPlan");
  RegisterTypes<ReduceMeanPlan, float, Eigen::bfloat16>("Mean", "ReduceMeanPlan");
  RegisterTypes<ReduceMinPlan, float, Eigen::bfloat16, int>("Min", "ReduceMinPlan");
  RegisterTypes<ReduceMaxPlan, float, Eigen::bfloat16, int, signed char, unsigned char, long>(
      "Max", "ReduceMaxPlan");  // NOLINT
  RegisterTypes<ReduceEuclideanNormPlan, float, Eigen::bfloat16>("EuclideanNorm",
                                                                 "ReduceEuclideanNormPlan");
  return true;
}
const bool kRegisteredAtLoad __attribute__((unused)) = RegisterAtLoad();

}  // namespace
}  // namespace tensorflow_kvu
