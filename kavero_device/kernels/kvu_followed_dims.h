// Which changing input dimensions a kernel's nodes follow in a recipe built for a range of shapes.
//
// A range (bucket) recipe is built once, from the range's largest shapes, and launched for every
// call in the range with the call's own sizes patched into its tensors. A node follows a
// changing dimension when its parameter record and the runtime's shape rules give the call's
// result at every size of the range. An elementwise node does; a pooling node whose record
// holds the SAME pads of the build's size does not, once those pads change with the size; a
// loss whose record holds the class count does not follow a change of the class count.
//
// A kernel declares what it follows with a public, non-virtual member of its class (or of its
// family's base class):
//
//   tensorflow::Status FollowsChangingDims(const ChangingDims& dims) const;
//
// OK when its nodes follow every dimension that `dims` reports changing; otherwise a refusal
// made by RefuseChangingDim (FollowOnly makes it for a list of followed axes). A kernel class
// without the member follows nothing: a change of any dimension of its inputs makes the range
// build refuse the cluster, which is then compiled for each shape, as a cluster without a
// range is.
//
// The kernel factories of the registration helpers record the declaration of their class when
// they first make a kernel (RecordFollowedDims<Op>); the cluster compiler asks
// CheckFollowsChangingDims at the range build's maximum pass, before a kernel adds its nodes.
//
// Thread-safety: declarations are recorded once per class, when its first kernel is made, and
// read by the compilations that follow; the table takes its own lock.
#ifndef KAVERO_DEVICE_KERNELS_KVU_FOLLOWED_DIMS_H_
#define KAVERO_DEVICE_KERNELS_KVU_FOLLOWED_DIMS_H_

#include <initializer_list>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "tensorflow/core/framework/tensor_shape.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class KaveroKernel;

// The range of every input of one node in a range build, dimensions outermost first.
class ChangingDims {
 public:
  struct Input {
    // False for inputs without a device tensor (host memory): their values are handled where
    // the range is made, not here, unless `sizes` says otherwise.
    bool on_device = false;
    tensorflow::TensorShape min;
    tensorflow::TensorShape max;
    // A host vector of sizes that joins the range (Tile's multiples, Conv2DBackpropInput's
    // input_sizes): `min` and `max` hold its values at the range's ends as the dimensions of a
    // shape. The device dimension accessors (rank, Changes) leave it out.
    bool sizes = false;
  };

  ChangingDims(std::string op, std::vector<Input> inputs)
      : op_(std::move(op)), inputs_(std::move(inputs)) {}

  const std::string& op() const { return op_; }
  int num_inputs() const { return static_cast<int>(inputs_.size()); }
  const Input& input(int i) const { return inputs_[i]; }
  // The input's rank (0 for inputs without a device tensor).
  int rank(int input) const;
  // Whether dimension `axis` of `input` changes within the range; a negative axis counts from
  // the end. False for axes outside the input and for inputs that do not exist.
  bool Changes(int input, int axis) const;
  // Whether any dimension of `input` changes.
  bool AnyChanges(int input) const;
  // Whether any dimension of any input changes, or any value of a host sizes input.
  bool AnyChanges() const;
  // Whether value `k` of host sizes input `input` changes within the range; false for other
  // inputs and values.
  bool SizeChanges(int input, int k) const;
  // The number of values of host sizes input `input` (0 for other inputs).
  int size_count(int input) const;

 private:
  std::string op_;
  std::vector<Input> inputs_;
};

// An axis list that stands for every axis of an input.
constexpr int kEveryAxis = 1 << 30;

// The axes of one input that a kernel follows (negative axes count from the end).
struct FollowedAxes {
  int input;
  std::vector<int> axes;
};

// The refusal of a range build because `op` does not follow dimension `axis` of `input`
// (`why` says what its record holds). It carries the mark IsRangeRefusal reads.
tensorflow::Status RefuseChangingDim(const ChangingDims& dims, int input, int axis,
                                     const std::string& why);

// The refusal of a range build because `op` does not follow a change of value `k` of host sizes
// input `input` (`why` says what its record holds).
tensorflow::Status RefuseChangingSize(const ChangingDims& dims, int input, int k,
                                      const std::string& why);

// OK when every changing dimension is among `followed` (inputs not listed follow nothing);
// otherwise the refusal of the first other one, with `why`.
tensorflow::Status FollowOnly(const ChangingDims& dims, std::initializer_list<FollowedAxes> followed,
                              const std::string& why);
tensorflow::Status FollowOnly(const ChangingDims& dims, const std::vector<FollowedAxes>& followed,
                              const std::string& why);

// OK unless an input of more than `max_rank` dimensions changes: kernels that fold the trailing
// dimensions of such inputs into one record the folded sizes of the build.
tensorflow::Status FollowEveryDimUpToRank(const ChangingDims& dims, int max_rank);

// The declaration of a kernel whose records hold no size, in the public part of its class: it
// follows every changing dimension.
#define KVU_FOLLOWS_EVERY_CHANGING_DIM()                                            \
  tensorflow::Status FollowsChangingDims(const ::tensorflow_kvu::ChangingDims&) const { \
    return tensorflow::Status::OK();                                               \
  }

// A refusal of the range build for a reason of the cluster's structure rather than of one
// kernel's dimensions (`message` says what).
tensorflow::Status RefuseRangeBuild(const std::string& message);

// Whether `status` is a refusal of the range build (not a failure: the cluster is then compiled
// for each shape).
bool IsRangeRefusal(const tensorflow::Status& status);

// Whether `status` is a refusal because an input or output is empty at the range's minimum
// only (FollowEveryDimUnlessEmptyAtMinimum): a range with another minimum may still be built,
// so the range search tries its next minimum before the cluster is compiled for each shape.
bool IsEmptyAtMinimumRefusal(const tensorflow::Status& status);

// The declaration of the kernel's class applied to `dims`: OK when no dimension changes or the
// class follows the ones that do, the refusal otherwise (also for a class that declares none).
tensorflow::Status CheckFollowsChangingDims(const KaveroKernel& kernel, const ChangingDims& dims);

namespace followed_dims_internal {

using Rule = tensorflow::Status (*)(const KaveroKernel&, const ChangingDims&);
void Record(std::type_index kernel_class, Rule rule);

template <typename Op, typename = void>
struct Declares : std::false_type {};
template <typename Op>
struct Declares<Op, decltype((void)std::declval<const Op&>().FollowsChangingDims(
                                 std::declval<const ChangingDims&>()))> : std::true_type {};

template <typename Op>
tensorflow::Status Apply(const KaveroKernel& kernel, const ChangingDims& dims) {
  return static_cast<const Op&>(kernel).FollowsChangingDims(dims);
}

template <typename Op>
void RecordIf(std::true_type) {
  Record(std::type_index(typeid(Op)), &Apply<Op>);
}
template <typename Op>
void RecordIf(std::false_type) {}

}  // namespace followed_dims_internal

// Records the declaration of kernel class Op, when it has one.
template <typename Op>
void RecordFollowedDims() {
  followed_dims_internal::RecordIf<Op>(followed_dims_internal::Declares<Op>());
}

}  // namespace tensorflow_kvu

// ---- Ranges that reach an empty input, and ranks beyond a range's -----------------------------
namespace tensorflow_kvu {

// The most dimensions a range's shapes carry: an input of more that changes has no range in
// the recipe, which is then built for the largest shape only.
constexpr int kMaxRangeRank = 5;

// The refusal of a change of an input of more than kMaxRangeRank dimensions, whatever the
// kernel declares; OK otherwise.
tensorflow::Status RefuseRanksBeyondRange(const ChangingDims& dims);

// Every changing dimension, unless an input that changes is empty at the range's minimum, or a
// host sizes input holds a 0 there that it does not hold at the maximum (an output of no
// elements): a kernel that builds no node for an empty tensor builds other tensors there than
// at the range's maximum, and the two builds do not make one recipe. The refusal is one that
// IsEmptyAtMinimumRefusal recognises.
tensorflow::Status FollowEveryDimUnlessEmptyAtMinimum(const ChangingDims& dims);

// `refusal` (a range refusal) marked as one for a tensor empty at the range's minimum only.
tensorflow::Status MarkEmptyAtMinimum(tensorflow::Status refusal);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_KVU_FOLLOWED_DIMS_H_
