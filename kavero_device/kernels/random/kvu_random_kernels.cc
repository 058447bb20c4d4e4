// The random-number ops of the device and the registration of their KVU kernels: the seed
// providers, the seeded uniform and normal ops that the random-op rewriters put in place of
// TensorFlow's, and the kernels of TensorFlow's own random ops.
#include "corvane/random_params.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/random/kvu_multinomial_op.h"
#include "kavero_device/kernels/random/kvu_random_seed_op.h"
#include "kavero_device/kernels/random/kvu_random_shuffle_op.h"
#include "kavero_device/kernels/random/kvu_random_uniform_int_op.h"
#include "kavero_device/kernels/random/kvu_random_uniform_op.h"
#include "kavero_device/kernels/random/kvu_truncated_normal_op.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/platform/errors.h"

namespace tensorflow_kvu {
namespace {

using namespace registration;  // NOLINT: the type-list names
using tensorflow::Status;
using tensorflow::shape_inference::InferenceContext;

// ---- seed providers -----------------------------------------------------------------------------
Status GroupedSeedsShape(InferenceContext* c) {
  // The seed op's one output is a vector with an element per seed pair: seed = [7, 9] with seed2 =
  // [1, 2] gives shape [2]. Lists of different length, or two empty lists, are turned down here,
  // and the RandomOpBase constructor makes the same two checks when the kernel is built.
  std::vector<int32_t> seeds;
  std::vector<int32_t> seeds2;
  TF_RETURN_IF_ERROR(c->GetAttr("seed", &seeds));
  TF_RETURN_IF_ERROR(c->GetAttr("seed2", &seeds2));
  if (seeds.size() != seeds2.size() || seeds.empty()) {
    return tensorflow::errors::InvalidArgument("Seeds has to have equal size >= 1");
  }
  c->set_output(0, c->Vector(static_cast<int64_t>(seeds.size())));
  return Status::OK();
}

// Scalar makes the RandomOpBase constructor read seed and seed2 as single integers, so this kernel
// holds exactly one seed.
void RegisterRandomSeed(KaveroOpRegistrar& r) {
  Untyped<KaveroRandomSeedOp<RandomOpBase::Scalar>>(r);
  r.register_in_marker = false;
}

// List makes the same kernel class read seed and seed2 as integer lists, one generator per pair.
void RegisterRandomSeedGrouped(KaveroOpRegistrar& r) {
  Untyped<KaveroRandomSeedOp<RandomOpBase::List>>(r);
  r.register_in_marker = false;
}

KaveroOpRegistrar random_seed("KaveroRandomSeed", NoBf16Conversion{}, &RegisterRandomSeed);
KaveroOpRegistrar random_seed_grouped("KaveroRandomSeedGrouped", NoBf16Conversion{},
                                      &RegisterRandomSeedGrouped);

// ---- shuffle ------------------------------------------------------------------------------------
const Bf16ConversionGuideline kNoAttributes{};
// The KaveroRandomShuffle definition leaves T open to any type, so this table is what limits the
// kernels to four element types.
constexpr tensorflow::DataType kShuffleTypes[] = {DT_INT32, DT_FLOAT, DT_BFLOAT16, DT_INT8};

// One body serves TensorFlow's op and its device counterpart; Clustered changes nothing but the
// marker flag.
template <bool Clustered>
void RegisterRandomShuffle(KaveroOpRegistrar& r) {
  TypeVariants<RandomShuffleOp>(r, "T", kShuffleTypes);
  r.register_in_marker = Clustered;
}

KaveroOpRegistrar random_shuffle("RandomShuffle", kNoAttributes, &RegisterRandomShuffle<false>);
KaveroOpRegistrar kavero_random_shuffle("KaveroRandomShuffle", kNoAttributes,
                                        &RegisterRandomShuffle<true>);

// ---- uniform and normal -------------------------------------------------------------------------
// The four (shape index type, output type) variants of one distribution, in registration order;
// the op's type stays out of the marker's set unless `Clustered`.
template <typename Params, int V, bool Clustered>
void RegisterRandom(KaveroOpRegistrar& r) {
  // The first two arguments are passed for their types alone: variant(int{}, float{}, ...) picks
  // RandomOp<int, float, Params, V>, and the zero values go unused. The two DataType arguments
  // have to name the same types as the tags, because nothing here checks one against the other.
  auto variant = [&r](auto shape_tag, auto value_tag, tensorflow::DataType t,
                      tensorflow::DataType dtype) {
    using Op = RandomOp<decltype(shape_tag), decltype(value_tag), Params, V>;
    // The builder lambda captures t and dtype by reference, and they are parameters of this call,
    // so it may run only while Variant is still executing.
    Variant<Op>(r, [&](tensorflow::KernelDefBuilder& b) {
      b.TypeConstraint("T", t).TypeConstraint("dtype", dtype).HostMemory("shape");
    });
  };
  variant(int{}, float{}, DT_INT32, DT_FLOAT);
  variant(int{}, Eigen::bfloat16{}, DT_INT32, DT_BFLOAT16);
  // DT_INT64 shapes are read through long, so this pairing relies on long being 64 bits wide.
  variant(long{}, float{}, DT_INT64, DT_FLOAT);              // NOLINT
  variant(long{}, Eigen::bfloat16{}, DT_INT64, DT_BFLOAT16);  // NOLINT
  r.register_in_marker = Clustered;
}

using Uniform = ns_RandomUniform::Params;
using Normal = ns_RandomNormal::Params;
// Names the attribute that carries the element type of these ops; the shuffle and multinomial
// registrars pass the empty kNoAttributes instead.
const Bf16ConversionGuideline kDtype = {"dtype"};

// The distributions' attribute and node names, before any registrar can run.
__attribute__((unused)) const bool traits_set = [] {
  // The traits are keyed by distribution and V, the same pair that RegisterRandom passes to
  // RandomOp. For the uniform distribution V = 1 takes its range from minval and maxval, while V =
  // 2 takes it from minval and scale. The strings have to match the attribute names in the
  // REGISTER_OP definitions below.
  RandomTraits<Uniform, 1>::param1 = "minval";
  RandomTraits<Uniform, 1>::param2 = "maxval";
  RandomTraits<Uniform, 1>::nodeType = "random_uniform_fwd_";
  RandomTraits<Uniform, 1>::nodeTypePhilox = "philox_random_uniform_";
  RandomTraits<Uniform, 2>::param1 = "minval";
  RandomTraits<Uniform, 2>::param2 = "scale";
  RandomTraits<Uniform, 2>::nodeType = "random_uniform_fwd_";
  RandomTraits<Uniform, 2>::nodeTypePhilox = "philox_random_uniform_";
  RandomTraits<Normal, 0>::param1 = "mean";
  RandomTraits<Normal, 0>::param2 = "stddev";
  RandomTraits<Normal, 0>::nodeType = "random_normal_fwd_";
  RandomTraits<Normal, 0>::nodeTypePhilox = "";
  return true;
}();

KaveroOpRegistrar random_uniform("RandomUniform", kDtype, &RegisterRandom<Uniform, 1, false>);
KaveroOpRegistrar kavero_random_uniform("KaveroRandomUniform", kDtype,
                                        &RegisterRandom<Uniform, 1, true>);
// Shares the V = 1 kernel with KaveroRandomUniform; the op definitions differ in that this one
// declares minval and maxval attributes.
KaveroOpRegistrar kavero_random_uniform_with_maxval("KaveroRandomUniformWithMaxval", kDtype,
                                                    &RegisterRandom<Uniform, 1, true>);
// V = 2 selects the traits whose second parameter is scale, which is the attribute this op
// declares in place of maxval.
KaveroOpRegistrar kavero_random_uniform_with_scale("KaveroRandomUniformWithScale", kDtype,
                                                   &RegisterRandom<Uniform, 2, true>);
KaveroOpRegistrar random_standard_normal("RandomStandardNormal", kDtype,
                                         &RegisterRandom<Normal, 0, false>);
KaveroOpRegistrar kavero_random_standard_normal("KaveroRandomStandardNormal", kDtype,
                                                &RegisterRandom<Normal, 0, true>);

// ---- integers -----------------------------------------------------------------------------------
template <bool Clustered>
void RegisterRandomUniformInt(KaveroOpRegistrar& r) {
  // A single int32 variant. Shape and both bounds stay in host memory, so among the inputs of
  // KaveroRandomUniformInt only random_seed is a device buffer.
  Variant<RandomUniformIntOp>(r, [](tensorflow::KernelDefBuilder& b) {
    b.TypeConstraint("T", DT_INT32)
        .TypeConstraint("Tout", DT_INT32)
        .HostMemory("shape")
        .HostMemory("minval")
        .HostMemory("maxval");
  });
  r.register_in_marker = Clustered;
}

KaveroOpRegistrar random_uniform_int("RandomUniformInt", NoBf16Conversion{},
                                     &RegisterRandomUniformInt<false>);
KaveroOpRegistrar kavero_random_uniform_int("KaveroRandomUniformInt", NoBf16Conversion{},
                                            &RegisterRandomUniformInt<true>);

// Checks the bounds by position, input 1 being minval and input 2 maxval, so the input order in
// the op definition must not change. A bound of unknown rank passes, since its rank is neither
// zero nor known; a bound known to be of shape [3] is refused. The output shape then comes from
// the shape input.
Status RandomUniformIntShape(InferenceContext* c) {
  tensorflow::shape_inference::ShapeHandle unused;
  if (c->Rank(c->input(1)) != 0 && c->RankKnown(c->input(1))) {
    return tensorflow::errors::InvalidArgument("minval must be a scalar; got a tensor of shape ",
                                               c->DebugString(c->input(1)));
  }
  if (c->Rank(c->input(2)) != 0 && c->RankKnown(c->input(2))) {
    return tensorflow::errors::InvalidArgument("maxval must be a scalar; got a tensor of shape ",
                                               c->DebugString(c->input(2)));
  }
  return tensorflow::shape_inference::RandomShape(c);
}

// ---- truncated normal: registered at load, no device needed (drawn on the host) ----------------
__attribute__((unused)) const bool truncated_normal_registered = [] {
  // The kernel class depends on the shape type T alone, so both dtype rows of one T share a class
  // name and a factory. The constraints still keep the four registrations apart.
  const struct {
    tensorflow::DataType t, dtype;
    const char* class_name;
    Factory factory;
  } variants[] = {
      {DT_INT32, DT_BFLOAT16, "TruncatedNormal<int32>", &Create<TruncatedNormal<int>>},
      {DT_INT64, DT_BFLOAT16, "TruncatedNormal<int64_t>",
       &Create<TruncatedNormal<long>>},  // NOLINT
      {DT_INT32, DT_FLOAT, "TruncatedNormal<int32>", &Create<TruncatedNormal<int>>},
      {DT_INT64, DT_FLOAT, "TruncatedNormal<int64_t>", &Create<TruncatedNormal<long>>},  // NOLINT
  };
  for (const auto& v : variants) {
    RegisterNow(tensorflow::KernelDefBuilder("TruncatedNormal")
                    .Device(tensorflow::DEVICE_KVU)
                    .HostMemory("shape")
                    .TypeConstraint("T", v.t)
                    .TypeConstraint("dtype", v.dtype),
                v.class_name, v.factory);
  }
  return true;
}();

// ---- multinomial --------------------------------------------------------------------------------
template <bool Clustered>
void RegisterMultinomial(KaveroOpRegistrar& r) {
  // Gives four variants, with the output type in the outer loop: int32 from float, int32 from
  // bfloat16, then the same two for int64. num_samples is in host memory, but the logits are not.
  for (tensorflow::DataType out : {DT_INT32, DT_INT64}) {
    for (tensorflow::DataType t : {DT_FLOAT, DT_BFLOAT16}) {
      Variant<MultinomialOp>(r, [&](tensorflow::KernelDefBuilder& b) {
        b.TypeConstraint("T", t).TypeConstraint("output_dtype", out).HostMemory("num_samples");
      });
    }
  }
  r.register_in_marker = Clustered;
}

KaveroOpRegistrar multinomial("Multinomial", kNoAttributes, &RegisterMultinomial<false>);
KaveroOpRegistrar kavero_multinomial("KaveroMultinomial", kNoAttributes,
                                     &RegisterMultinomial<true>);

// Logits of shape [8, 10] with num_samples = 5 give an output of [8, 5]: a row per batch entry and
// a column per sample. When num_samples is not a constant at graph construction, the second
// dimension is left unknown rather than reported as an error.
Status MultinomialShape(InferenceContext* c) {
  tensorflow::shape_inference::ShapeHandle logits;
  tensorflow::shape_inference::ShapeHandle unused;
  TF_RETURN_IF_ERROR(c->WithRank(c->input(0), 2, &logits));
  TF_RETURN_IF_ERROR(c->WithRank(c->input(1), 0, &unused));
  tensorflow::shape_inference::DimensionHandle samples;
  TF_RETURN_IF_ERROR(c->MakeDimForScalarInput(1, &samples));
  c->set_output(0, c->Matrix(c->Dim(logits, 0), samples));
  return Status::OK();
}

}  // namespace
}  // namespace tensorflow_kvu

// Marked stateful, as the ops below are, so that TensorFlow neither folds it into a constant nor
// merges two nodes with equal attributes; either would make separate draws return the same
// numbers.
REGISTER_OP("KaveroRandomSeed")
    .Output("random_seed: int32")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .SetIsStateful()
    .SetShapeFn([](tensorflow::shape_inference::InferenceContext* c) {
      // One seed pair means one element, which agrees with the [1] seed shape that the Scalar
      // constructor path sets up.
      c->set_output(0, c->Vector(1));
      return tensorflow::Status::OK();
    });

// Neither list has a default, so a node has to supply both, and GroupedSeedsShape compares their
// lengths.
REGISTER_OP("KaveroRandomSeedGrouped")
    .Output("random_seeds: int32")
    .Attr("seed: list(int)")
    .Attr("seed2: list(int)")
    .SetIsStateful()
    .SetShapeFn(tensorflow_kvu::GroupedSeedsShape);

// random_seed is a second tensor input beside the value. The kernel registration does not put it
// in host memory, so it is bound at launch like other device inputs.
REGISTER_OP("KaveroRandomShuffle")
    .Input("value: T")
    .Input("random_seed: int32")
    .SetIsStateful()
    .Output("output: T")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .Attr("T: type")
    .SetShapeFn(tensorflow::shape_inference::UnchangedShape);

// The range travels as tensor attributes, not as inputs. The names minval and maxval are those the
// V = 1 uniform traits hold.
REGISTER_OP("KaveroRandomUniformWithMaxval")
    .Input("shape: T")
    .Input("random_seed: int32")
    .SetIsStateful()
    .Output("output: dtype")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .Attr("dtype: {bfloat16,float}")
    .Attr("T: {int32, int64}")
    .Attr("minval: tensor")
    .Attr("maxval: tensor")
    .SetShapeFn(tensorflow::shape_inference::RandomShape);

// Differs from the variant above in its second range attribute, scale, which goes with the V = 2
// traits.
REGISTER_OP("KaveroRandomUniformWithScale")
    .Input("shape: T")
    .Input("random_seed: int32")
    .SetIsStateful()
    .Output("output: dtype")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .Attr("dtype: {bfloat16,float}")
    .Attr("T: {int32, int64}")
    .Attr("minval: tensor")
    .Attr("scale: tensor")
    .SetShapeFn(tensorflow::shape_inference::RandomShape);

REGISTER_OP("KaveroRandomUniform")
    .Input("shape: T")
    .Input("random_seed: int32")
    .SetIsStateful()
    .Output("output: dtype")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .Attr("dtype: {bfloat16,float}")
    .Attr("T: {int32, int64}")
    .SetShapeFn(tensorflow::shape_inference::RandomShape);

REGISTER_OP("KaveroRandomStandardNormal")
    .Input("shape: T")
    .Input("random_seed: int32")
    .SetIsStateful()
    .Output("output: dtype")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .Attr("dtype: {bfloat16,float}")
    .Attr("T: {int32, int64}")
    .SetShapeFn(tensorflow::shape_inference::RandomShape);

// RandomUniformIntShape addresses minval and maxval as inputs 1 and 2, so new inputs may go only
// after them.
REGISTER_OP("KaveroRandomUniformInt")
    .Input("shape: T")
    .Input("minval: Tout")
    .Input("maxval: Tout")
    .Input("random_seed: int32")
    .SetIsStateful()
    .Output("output: Tout")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .Attr("Tout: {int32, int64}")
    .Attr("T: {int32, int64}")
    .SetShapeFn(tensorflow_kvu::RandomUniformIntShape);

// MultinomialShape relies on logits being input 0 and num_samples input 1. Samples are int64
// unless output_dtype says otherwise.
REGISTER_OP("KaveroMultinomial")
    .Input("logits: T")
    .Input("num_samples: int32")
    .Input("random_seed: int32")
    .SetIsStateful()
    .Output("output: output_dtype")
    .Attr("seed: int = 0")
    .Attr("seed2: int = 0")
    .Attr("T: realnumbertype")
    .Attr("output_dtype: {int32, int64} = DT_INT64")
    .SetShapeFn(tensorflow_kvu::MultinomialShape);
