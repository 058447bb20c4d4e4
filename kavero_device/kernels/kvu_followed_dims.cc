#include "kavero_device/kernels/kvu_followed_dims.h"

#include <mutex>
#include <unordered_map>

#include "absl/strings/str_cat.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

// The payload key that marks a refusal of the range build.
constexpr char kRangeRefusal[] = "kavero.range_refused";

struct Declarations {
  std::mutex mutex;
  std::unordered_map<std::type_index, followed_dims_internal::Rule> rules;
};

Declarations& TheDeclarations() {
  static Declarations* declarations = new Declarations();
  return *declarations;
}

int NormalizedAxis(int axis, int rank) { return axis < 0 ? axis + rank : axis; }

}  // namespace

int ChangingDims::rank(int input) const {
  if (input < 0 || input >= num_inputs() || !inputs_[input].on_device) return 0;
  return inputs_[input].max.dims();
}

bool ChangingDims::Changes(int input, int axis) const {
  const int r = rank(input);
  axis = NormalizedAxis(axis, r);
  if (axis < 0 || axis >= r) return false;
  const Input& in = inputs_[input];
  return in.min.dims() != r || in.min.dim_size(axis) != in.max.dim_size(axis);
}

bool ChangingDims::AnyChanges(int input) const {
  for (int a = 0; a < rank(input); ++a) {
    if (Changes(input, a)) return true;
  }
  return false;
}

bool ChangingDims::AnyChanges() const {
  for (int i = 0; i < num_inputs(); ++i) {
    if (AnyChanges(i)) return true;
  }
  return false;
}

tensorflow::Status RefuseChangingDim(const ChangingDims& dims, int input, int axis,
                                     const std::string& why) {
  const ChangingDims::Input& in = dims.input(input);
  return RefuseRangeBuild(absl::StrCat(
      dims.op(), " does not follow a change of dimension ", NormalizedAxis(axis, dims.rank(input)),
      " of input ", input, " (", in.min.DebugString(), " to ", in.max.DebugString(),
      ") in a recipe built for a range of shapes: ", why));
}

tensorflow::Status RefuseRangeBuild(const std::string& message) {
  tensorflow::Status refusal = tensorflow::errors::Unimplemented(message);
  refusal.SetPayload(kRangeRefusal, "1");
  return refusal;
}

tensorflow::Status FollowOnly(const ChangingDims& dims, std::initializer_list<FollowedAxes> followed,
                              const std::string& why) {
  for (int i = 0; i < dims.num_inputs(); ++i) {
    const int rank = dims.rank(i);
    for (int a = 0; a < rank; ++a) {
      if (!dims.Changes(i, a)) continue;
      bool listed = false;
      for (const FollowedAxes& f : followed) {
        if (f.input != i) continue;
        for (int axis : f.axes) {
          if (axis == kEveryAxis || NormalizedAxis(axis, rank) == a) listed = true;
        }
      }
      if (!listed) return RefuseChangingDim(dims, i, a, why);
    }
  }
  return tensorflow::Status::OK();
}

tensorflow::Status FollowEveryDimUpToRank(const ChangingDims& dims, int max_rank) {
  for (int i = 0; i < dims.num_inputs(); ++i) {
    if (dims.rank(i) <= max_rank) continue;
    for (int a = 0; a < dims.rank(i); ++a) {
      if (dims.Changes(i, a)) {
        return RefuseChangingDim(dims, i, a,
                                 absl::StrCat("inputs of more than ", max_rank,
                                              " dimensions are folded to the build's sizes"));
      }
    }
  }
  return tensorflow::Status::OK();
}

bool IsRangeRefusal(const tensorflow::Status& status) {
  return !status.ok() && status.GetPayload(kRangeRefusal).has_value();
}

tensorflow::Status CheckFollowsChangingDims(const KaveroKernel& kernel, const ChangingDims& dims) {
  if (!dims.AnyChanges()) return tensorflow::Status::OK();
  TF_RETURN_IF_ERROR(RefuseRanksBeyondRange(dims));
  followed_dims_internal::Rule rule = nullptr;
  {
    Declarations& declarations = TheDeclarations();
    std::lock_guard<std::mutex> lock(declarations.mutex);
    auto found = declarations.rules.find(std::type_index(typeid(kernel)));
    if (found != declarations.rules.end()) rule = found->second;
  }
  if (rule != nullptr) return rule(kernel, dims);
  for (int i = 0; i < dims.num_inputs(); ++i) {
    for (int a = 0; a < dims.rank(i); ++a) {
      if (dims.Changes(i, a)) {
        return RefuseChangingDim(dims, i, a, "the kernel declares no dimension it follows");
      }
    }
  }
  return tensorflow::Status::OK();
}

namespace followed_dims_internal {

void Record(std::type_index kernel_class, Rule rule) {
  Declarations& declarations = TheDeclarations();
  std::lock_guard<std::mutex> lock(declarations.mutex);
  declarations.rules[kernel_class] = rule;
}

}  // namespace followed_dims_internal
}  // namespace tensorflow_kvu

// ---- Ranges that reach an empty input, and ranks beyond a range's -----------------------------
namespace tensorflow_kvu {

tensorflow::Status RefuseRanksBeyondRange(const ChangingDims& dims) {
  for (int i = 0; i < dims.num_inputs(); ++i) {
    if (dims.rank(i) <= kMaxRangeRank) continue;
    for (int a = 0; a < dims.rank(i); ++a) {
      if (dims.Changes(i, a)) {
        return RefuseChangingDim(
            dims, i, a,
            absl::StrCat("a range's shapes carry at most ", kMaxRangeRank, " dimensions"));
      }
    }
  }
  return tensorflow::Status::OK();
}

tensorflow::Status FollowEveryDimUnlessEmptyAtMinimum(const ChangingDims& dims) {
  for (int i = 0; i < dims.num_inputs(); ++i) {
    if (!dims.AnyChanges(i) || dims.input(i).min.num_elements() != 0) continue;
    const tensorflow::TensorShape& min = dims.input(i).min;
    for (int a = 0; a < dims.rank(i); ++a) {
      if (dims.Changes(i, a) && (a >= min.dims() || min.dim_size(a) == 0)) {
        return RefuseChangingDim(dims, i, a, "an empty input builds no node");
      }
    }
  }
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
