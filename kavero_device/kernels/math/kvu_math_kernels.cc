// The registration block of the math kernels: at load, the definitions of the device's own
// math ops and one queued registrar per math op, in a fixed order (the order of the registrar
// queue). Each registrar runs, when the first device is created, the callback that the op's
// kernel file provided (kvu_math_kernels.h); only the pending ops have no provider.
#include "kavero_device/kernels/math/kvu_math_kernels.h"

#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kavero_device/kernels/math/kvu_math_shape_fns.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace math_registration {
namespace {

struct ProviderEntry {
  KaveroOpRegistrar::Callback callback = nullptr;
  int count = 0;
};

std::map<std::string, ProviderEntry>& Providers() {
  // Created on first use: providers run from static initializers of other files.
  static auto* providers = new std::map<std::string, ProviderEntry>();
  return *providers;
}

std::vector<std::string>& MutableQueuedOps() {
  static auto* queued = new std::vector<std::string>();
  return *queued;
}

// Queued by the block, no kernel yet: each entry is one kernel still to come (none today).
const std::initializer_list<const char*> kPendingMathOps = {};

void AddAll(std::string& errors, const std::string& line) {
  if (!errors.empty()) errors += "\n";
  errors += line;
}

tensorflow::Status CheckThisBuild() {
  return CheckProviders(QueuedMathOps(), ProviderCounts(), PendingMathOps());
}

const bool kCheckAdded __attribute__((unused)) = multigen::AddBuildCheck(&CheckThisBuild);

}  // namespace

bool Provide(const char* op_name, KaveroOpRegistrar::Callback callback) {
  // Static initialization is single-threaded; Build reads the table only afterwards.
  ProviderEntry& entry = Providers()[op_name];
  if (entry.count++ == 0) entry.callback = callback;
  return true;
}

KaveroOpRegistrar::Callback Provided(const std::string& op_name) {
  auto it = Providers().find(op_name);
  return it == Providers().end() ? nullptr : it->second.callback;
}

const std::vector<std::string>& QueuedMathOps() { return MutableQueuedOps(); }

std::map<std::string, int> ProviderCounts() {
  std::map<std::string, int> counts;
  for (const auto& entry : Providers()) counts[entry.first] = entry.second.count;
  return counts;
}

const std::set<std::string>& PendingMathOps() {
  static const auto* pending =
      new std::set<std::string>(kPendingMathOps.begin(), kPendingMathOps.end());
  return *pending;
}

tensorflow::Status CheckProviders(const std::vector<std::string>& queued,
                                  const std::map<std::string, int>& provider_counts,
                                  const std::set<std::string>& pending) {
  std::string errors;
  const std::set<std::string> queued_set(queued.begin(), queued.end());
  for (const std::string& op : queued) {
    const bool provided = provider_counts.count(op) != 0;
    const bool waiting = pending.count(op) != 0;
    if (!provided && !waiting) {
      AddAll(errors, "math op " + op + " is queued but no kernel file provides its registration");
    }
    if (provided && waiting) {
      AddAll(errors, "math op " + op + " has a provider but is still listed as pending");
    }
  }
  for (const auto& entry : provider_counts) {
    if (queued_set.count(entry.first) == 0) {
      AddAll(errors,
             "math op " + entry.first + " is provided but the math block does not queue it");
    }
    if (entry.second > 1) {
      AddAll(errors,
             "math op " + entry.first + " is provided " + std::to_string(entry.second) + " times");
    }
  }
  for (const std::string& op : pending) {
    if (queued_set.count(op) == 0) {
      AddAll(errors, "pending math op " + op + " is not queued by the math block");
    }
  }
  if (errors.empty()) return tensorflow::Status::OK();
  return tensorflow::errors::Internal(errors);
}

}  // namespace math_registration

namespace {

// The callback of every registrar of the block: runs what the op's kernel file provided (a
// pending op has none, which CheckProviders allows only for the pending list).
void RunProvided(KaveroOpRegistrar& r) {
  KaveroOpRegistrar::Callback provided = math_registration::Provided(r.op_name);
  if (provided != nullptr) provided(r);
}

const Bf16ConversionGuideline kEmptyGuideline{};

// Registrars live for the whole process; never destroyed, so kernels registered by their
// callbacks stay valid until exit.
void Queue(const char* op, bool with_guideline) {
  math_registration::MutableQueuedOps().push_back(op);
  if (with_guideline) {
    new KaveroOpRegistrar(op, kEmptyGuideline, &RunProvided);
  } else {
    new KaveroOpRegistrar(op, NoBf16Conversion{}, &RunProvided);
  }
}

void QueueAll(std::initializer_list<const char*> ops, bool with_guideline) {
  for (const char* op : ops) Queue(op, with_guideline);
}

tensorflow::Status GeluShape(tensorflow::shape_inference::InferenceContext* c) {
  c->set_output(0, c->input(0));
  c->set_output(1, c->input(0));
  return tensorflow::Status::OK();
}

tensorflow::Status GeluGradShape(tensorflow::shape_inference::InferenceContext* c) {
  c->set_output(0, c->input(0));
  return tensorflow::Status::OK();
}

// What TensorFlow's op-registration macro does with its builder.
void DefineOp(const tensorflow::OpDefBuilder& builder) {
  tensorflow::OpRegistry::Global()->Register(
      [builder](tensorflow::OpRegistrationData* data) { return builder.Finalize(data); });
}

tensorflow::OpDefBuilder Clamp(const char* name, bool backward, const char* bound_type) {
  tensorflow::OpDefBuilder b(name);
  if (backward) {
    b.Input("grad_in: T").Input("input_feature_map: T").Output("grad_out: T");
  } else {
    b.Input("input_feature_map: T").Output("output_feature_map: T");
  }
  b.Attr("T: {float, bfloat16, int32}")
      .Attr(std::string("upper_bound: ") + bound_type)
      .Attr(std::string("lower_bound: ") + bound_type)
      .SetShapeFn(tensorflow::shape_inference::UnchangedShape);
  return b;
}

tensorflow::OpDefBuilder MaxMinGrad(const char* name) {
  tensorflow::OpDefBuilder b(name);
  b.Input("grad_in: T")
      .Input("x: T")
      .Input("y: T")
      .Input("reduction_indices: Tidx")
      .Output("grad_out: T")
      .Attr("T: {bfloat16,float}")
      .Attr("Tidx: {int32,int64} = DT_INT32")
      .Attr("reduce_grad: bool = true")
      .Attr("output_grad_x: bool = true")
      .SetShapeFn(KaveroMaxMinGradShapeFn);
  return b;
}

// The block itself. Its order is the registrar queue's order.
bool RunBlock() {
  QueueAll({"AddN", "ArgMin", "ArgMax"}, true);
  Queue("Atan2", false);
  QueueAll(
      {"BesselI0",   "Equal",     "NotEqual",   "Add",          "AddV2",         "Maximum",
       "Minimum",    "Mul",       "Sub",        "GreaterEqual", "Greater",       "LessEqual",
       "Less",       "Div",       "NextAfter",  "RealDiv",      "SoftplusGrad",  "SoftsignGrad",
       "BitwiseAnd", "BitwiseOr", "BitwiseXor", "Bincount",     "DenseBincount", "Cumprod",
       "Cumsum",     "DivNoNan",  "Elu",        "EluGrad",      "Empty",         "FloorDiv",
       "FloorMod"},
      true);
  DefineOp(tensorflow::OpDefBuilder("KaveroGelu")
               .Input("data_input: T")
               .Output("output: T")
               .Output("tanh: T")
               .Attr("T: {float,bfloat16}")
               .Attr("approximate: bool = True")
               .SetShapeFn(GeluShape));
  Queue("KaveroGelu", true);
  DefineOp(tensorflow::OpDefBuilder("KaveroGeluGrad")
               .Input("grad_input: T")
               .Input("input: T")
               .Input("tanh: T")
               .Output("grad_output: T")
               .Attr("T: {float,bfloat16}")
               .Attr("approximate: bool = True")
               .SetShapeFn(GeluGradShape));
  Queue("KaveroGeluGrad", true);
  DefineOp(Clamp("KaveroClampFwd", false, "float"));
  DefineOp(Clamp("KaveroClampFwdInt", false, "int"));
  DefineOp(Clamp("KaveroClampBwd", true, "float"));
  DefineOp(Clamp("KaveroClampBwdInt", true, "int"));
  Queue("KaveroClampFwd", true);
  Queue("KaveroClampFwdInt", false);
  Queue("KaveroClampBwd", true);
  Queue("KaveroClampBwdInt", false);
  DefineOp(MaxMinGrad("KaveroMaxGrad"));
  DefineOp(MaxMinGrad("KaveroMinGrad"));
  QueueAll({"KaveroMaxGrad", "KaveroMinGrad"}, true);
  Queue("Lgamma", false);
  QueueAll({"InTopK", "InTopKV2"}, true);
  // "IsFinite" is registered directly by its kernel file.
  QueueAll({"IsInf", "IsNan", "LeakyReluGrad", "LeakyRelu"}, true);
  QueueAll({"Xlog1py", "LogicalNot", "LogicalAnd", "LogicalOr"}, false);
  QueueAll({"Mod", "TruncateMod", "MulNoNan"}, true);
  // "Neg" is registered directly by its kernel file.
  Queue("Ndtri", false);
  // "Pow" is registered directly by its kernel file.
  QueueAll({"ReciprocalGrad", "InvGrad"}, true);
  DefineOp(tensorflow::OpDefBuilder("KaveroSum")
               .Input("input: T")
               .Output("output: T")
               .Attr("keep_dims: bool = false")
               .Attr("T: numbertype")
               .SetShapeFn(KaveroSumShapeFn));
  Queue("KaveroSum", true);
  QueueAll({"Any", "All"}, false);
  Queue("Relu6Grad", true);
  Queue("Rint", true);
  QueueAll({"Selu", "SeluGrad"}, true);
  QueueAll({"SqrtGrad", "Square"}, true);
  QueueAll(
      {"TopK",     "TopKV2",   "Abs",        "Acos",  "Acosh", "Asin",    "Asinh", "Atan", "Atanh",
       "Cos",      "Ceil",     "Cosh",       "Erf",   "Exp",   "Expm1",   "Floor", "Inv",  "Invert",
       "Log",      "Log1p",    "Reciprocal", "Round", "Rsqrt", "Sigmoid", "Sign",  "Sin",  "Sinh",
       "Softplus", "Softsign", "Sqrt",       "Tan",   "Tanh",  "Relu6"},
      true);
  math_registration::MutableQueuedOps().push_back("UnsortedSegmentSum");
  new KaveroOpRegistrar("UnsortedSegmentSum", Bf16ConversionGuideline{"T"}, &RunProvided);
  QueueAll({"Xdivy", "Xlogy"}, false);
  return true;
}

const bool kBlockRun __attribute__((unused)) = RunBlock();

}  // namespace
}  // namespace tensorflow_kvu
