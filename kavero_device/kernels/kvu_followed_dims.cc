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
// The payload key that marks a refusal for an empty tensor at the range's minimum.
constexpr char kEmptyAtMinimum[] = "kavero.range_empty_at_minimum";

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
    for (int k = 0; k < size_count(i); ++k) {
      if (SizeChanges(i, k)) return true;
    }
  }
  return false;
}

int ChangingDims::size_count(int input) const {
  if (input < 0 || input >= num_inputs() || !inputs_[input].sizes) return 0;
  return inputs_[input].max.dims();
}

bool ChangingDims::SizeChanges(int input, int k) const {
  if (k < 0 || k >= size_count(input)) return false;
  const Input& in = inputs_[input];
  return in.min.dims() != in.max.dims() || in.min.dim_size(k) != in.max.dim_size(k);
}

tensorflow::Status RefuseChangingDim(const ChangingDims& dims, int input, int axis,
                                     const std::string& why) {
  const ChangingDims::Input& in = dims.input(input);
  return RefuseRangeBuild(absl::StrCat(
      dims.op(), " does not follow a change of dimension ", NormalizedAxis(axis, dims.rank(input)),
      " of input ", input, " (", in.min.DebugString(), " to ", in.max.DebugString(),
      ") in a recipe built for a range of shapes: ", why));
}

tensorflow::Status RefuseChangingSize(const ChangingDims& dims, int input, int k,
                                      const std::string& why) {
  const ChangingDims::Input& in = dims.input(input);
  return RefuseRangeBuild(absl::StrCat(
      dims.op(), " does not follow a change of value ", k, " of its sizes input ", input, " (",
      in.min.DebugString(), " to ", in.max.DebugString(),
      ") in a recipe built for a range of shapes: ", why));
}

tensorflow::Status RefuseRangeBuild(const std::string& message) {
  tensorflow::Status refusal = tensorflow::errors::Unimplemented(message);
  refusal.SetPayload(kRangeRefusal, "1");
  return refusal;
}

tensorflow::Status FollowOnly(const ChangingDims& dims, std::initializer_list<FollowedAxes> followed,
                              const std::string& why) {
  return FollowOnly(dims, std::vector<FollowedAxes>(followed), why);
}

tensorflow::Status FollowOnly(const ChangingDims& dims, const std::vector<FollowedAxes>& followed,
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

bool IsEmptyAtMinimumRefusal(const tensorflow::Status& status) {
  return IsRangeRefusal(status) && status.GetPayload(kEmptyAtMinimum).has_value();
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
  const char* why = "the kernel declares no dimension it follows";
  for (int i = 0; i < dims.num_inputs(); ++i) {
    for (int a = 0; a < dims.rank(i); ++a) {
      if (dims.Changes(i, a)) return RefuseChangingDim(dims, i, a, why);
    }
    for (int k = 0; k < dims.size_count(i); ++k) {
      if (dims.SizeChanges(i, k)) return RefuseChangingSize(dims, i, k, why);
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

tensorflow::Status MarkEmptyAtMinimum(tensorflow::Status refusal) {
  refusal.SetPayload(kEmptyAtMinimum, "1");
  return refusal;
}

tensorflow::Status FollowEveryDimUnlessEmptyAtMinimum(const ChangingDims& dims) {
  const auto marked = MarkEmptyAtMinimum;
  for (int i = 0; i < dims.num_inputs(); ++i) {
    const tensorflow::TensorShape& min = dims.input(i).min;
    for (int k = 0; k < dims.size_count(i); ++k) {
      if (dims.SizeChanges(i, k) && k < min.dims() && min.dim_size(k) == 0) {
        return marked(RefuseChangingSize(dims, i, k, "an empty output builds no node"));
      }
    }
    if (!dims.AnyChanges(i) || min.num_elements() != 0) continue;
    for (int a = 0; a < dims.rank(i); ++a) {
      if (dims.Changes(i, a) && (a >= min.dims() || min.dim_size(a) == 0)) {
        return marked(RefuseChangingDim(dims, i, a, "an empty input builds no node"));
      }
    }
  }
  return tensorflow::Status::OK();
}

}  // namespace tensorflow_kvu
