// The slicing, joining and layout unit's registrations: queued registrars whose callbacks
// register the kernels when the first device is created, and the load-time rows of "Pack" and
// "Unpack". The order of the steps below is the order of the registrar queue.
#include "Eigen/Core"
#include "kavero_device/kernels/array/kvu_concat_ops.h"
#include "kavero_device/kernels/array/kvu_data_format_vec_permute_op.h"
#include "kavero_device/kernels/array/kvu_depth_space_ops.h"
#include "kavero_device/kernels/array/kvu_pad_ops.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/array/kvu_reverse_roll_ops.h"
#include "kavero_device/kernels/array/kvu_reverse_sequence_op.h"
#include "kavero_device/kernels/array/kvu_slice_tile_ops.h"
#include "kavero_device/kernels/array/kvu_space_batch_ops.h"
#include "kavero_device/kernels/array/kvu_split_ops.h"
#include "kavero_device/kernels/array/kvu_strided_slice_op.h"
#include "kavero_device/kernels/array/kvu_tensor_strided_slice_update_op.h"
#include "tensorflow/core/framework/bfloat16.h"
#include "kavero_device/kernels/multigen/op_registrar.h"

namespace tensorflow_kvu {
namespace {

using namespace registration;  // NOLINT: the DT_ names and helpers
using tensorflow::DataType;
using tensorflow::KernelDefBuilder;

// An empty object that carries a type as a value. A generic lambda cannot be handed a type
// directly, so the helpers below pass Tag<Op>{} and read the kernel class back through
// decltype(tag)::type.
template <typename T>
struct Tag {
  using type = T;
};

// ---- registration callbacks -----------------------------------------------------------------

void RegisterSlice(KaveroOpRegistrar& r) {
  // One variant per T, each tied to an int32 Index. A "Slice" node with int64 begin and size
  // matches none of them.
  for (DataType t : {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8}) {
    Variant<SliceOp>(r, [t](KernelDefBuilder& b) {
      // begin and size are placed in host memory because their values are needed while the graph
      // is built, before anything runs on the device.
      b.TypeConstraint("T", t).TypeConstraint("Index", DT_INT32).HostMemory("begin").HostMemory(
          "size");
    });
  }
}

// Adds no constraint on the type of "multiples" here, unlike the index types spelled out for
// ConcatV2 and Roll.
void RegisterTile(KaveroOpRegistrar& r) {
  TypeVariants<TileOp>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8, DT_BOOL},
                       {"multiples"});
}

// TensorFlow defines concat_dim of "Concat" as int32, so the int instance alone is enough.
// "ConcatV2" has a Tidx attribute instead and needs an instance for each index type.
void RegisterConcat(KaveroOpRegistrar& r) {
  TypeVariants<ConcatOp<int>>(r, "T",
                              {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT16, DT_INT8, DT_UINT32,
                               DT_UINT16, DT_UINT8, DT_BOOL},
                              {"concat_dim"});
}

// Registers 6 types times 2 index types, 12 variants. The template argument and the Tidx
// constraint must change together: the int instance goes with DT_INT32 and the long instance with
// DT_INT64, since the kernel class has its index type fixed at compile time.
void RegisterConcatV2(KaveroOpRegistrar& r) {
  for (DataType t : {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_BOOL, DT_INT8, DT_UINT8}) {
    Variant<ConcatV2Op<int>>(r, [t](KernelDefBuilder& b) {
      b.TypeConstraint("T", t).TypeConstraint("Tidx", DT_INT32).HostMemory("axis");
    });
    Variant<ConcatV2Op<long>>(r, [t](KernelDefBuilder& b) {  // NOLINT
      b.TypeConstraint("T", t).TypeConstraint("Tidx", DT_INT64).HostMemory("axis");
    });
  }
}

// Both inputs and the output "offset" are host memory, so this kernel works on shapes in host
// memory. With no type constraint, one variant is enough.
void RegisterConcatOffset(KaveroOpRegistrar& r) {
  Variant<ConcatOffsetOp>(r, [](KernelDefBuilder& b) {
    b.HostMemory("concat_dim").HostMemory("shape").HostMemory("offset");
  });
}

// The two types are the ones SplitOp accepts in its own dtype check, so a type added here must be
// added there too, along with an explicit instance. split_dim is host memory because the kernel
// reads its value to choose the dimension.
void RegisterSplit(KaveroOpRegistrar& r) {
  Variant<SplitOp<float>>(
      r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT).HostMemory("split_dim"); });
  Variant<SplitOp<Eigen::bfloat16>>(
      r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_BFLOAT16).HostMemory("split_dim"); });
}

// Registers one SplitV variant. Op must be the SplitVOp instance whose Tlen is the C++ type of
// tlen: the kernel reads size_splits with flat<Tlen>(), and a Tensor refuses to be read as a type
// other than its own.
template <typename Op>
void SplitVVariant(KaveroOpRegistrar& r, DataType t, DataType tlen) {
  Variant<Op>(r, [=](KernelDefBuilder& b) {
    b.TypeConstraint("T", t).TypeConstraint("Tlen", tlen).HostMemory("size_splits").HostMemory(
        "split_dim");
  });
}

// Ends with 10 variants: five types, each with int32 and int64 Tlen. Float and bfloat16 come
// first, grouped by Tlen; the remaining types take both Tlen values in turn.
void RegisterSplitV(KaveroOpRegistrar& r) {
  SplitVVariant<SplitVOp<int>>(r, DT_FLOAT, DT_INT32);
  SplitVVariant<SplitVOp<int>>(r, DT_BFLOAT16, DT_INT32);
  SplitVVariant<SplitVOp<long>>(r, DT_FLOAT, DT_INT64);     // NOLINT
  SplitVVariant<SplitVOp<long>>(r, DT_BFLOAT16, DT_INT64);  // NOLINT
  for (DataType t : {DT_INT32, DT_INT8, DT_BOOL}) {
    SplitVVariant<SplitVOp<int>>(r, t, DT_INT32);
    SplitVVariant<SplitVOp<long>>(r, t, DT_INT64);  // NOLINT
  }
}

// Shared by StridedSlice and its gradient, so a type added here reaches both kernels.
constexpr DataType kStridedSliceTypes[] = {DT_FLOAT, DT_BFLOAT16, DT_INT32,
                                           DT_INT8,  DT_BOOL,     DT_UINT8};

void RegisterStridedSlice(KaveroOpRegistrar& r) {
  TypeVariants<StridedSliceOp>(r, "T", kStridedSliceTypes, {"begin", "end", "strides"});
}

// Besides the window, the gradient takes "shape", the shape of the original input, as a host
// value. The incoming gradient itself is not listed and so keeps the default device memory.
void RegisterStridedSliceGrad(KaveroOpRegistrar& r) {
  TypeVariants<StridedSliceGradOp>(r, "T", kStridedSliceTypes,
                                   {"shape", "begin", "end", "strides"});
}

// Tpaddings varies slowest: every T with int32 paddings, then every T with int64.
template <template <typename> class Op>
void RegisterPadFamily(KaveroOpRegistrar& r, std::initializer_list<DataType> types,
                       std::initializer_list<const char*> host_memory) {
  // Registers one (T, Tpaddings) pair. Only the type of `tag` matters, its value is never used;
  // the caller must pass the Op instance that matches tp.
  auto one = [&](auto tag, DataType t, DataType tp) {
    Variant<typename decltype(tag)::type>(r, [&](KernelDefBuilder& b) {
      b.TypeConstraint("T", t).TypeConstraint("Tpaddings", tp);
      for (const char* name : host_memory) b.HostMemory(name);
    });
  };
  // For "PadV2" with its three types this gives float, bfloat16 and int32 with int32 paddings,
  // then the same three with int64: 6 variants.
  for (DataType t : types) one(Tag<Op<int>>{}, t, DT_INT32);
  for (DataType t : types) one(Tag<Op<long>>{}, t, DT_INT64);  // NOLINT
}

void RegisterPad(KaveroOpRegistrar& r) {
  RegisterPadFamily<PadOp>(r, {DT_FLOAT, DT_BFLOAT16, DT_INT32}, {"paddings"});
}

// constant_values is host memory as well, so the fill value can be read on the host like the
// paddings.
void RegisterPadV2(KaveroOpRegistrar& r) {
  RegisterPadFamily<PadOpV2>(r, {DT_FLOAT, DT_BFLOAT16, DT_INT32},
                             {"paddings", "constant_values"});
}

// Six types times two padding types, 12 variants.
void RegisterMirrorPadGrad(KaveroOpRegistrar& r) {
  RegisterPadFamily<MirrorPadGradOp>(
      r, {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT16, DT_UINT32, DT_UINT16}, {"paddings"});
}

// Shared by "Reverse" and "ReverseV2", which differ in how the dimensions are named and not in the
// data they take.
constexpr DataType kReverseTypes[] = {DT_FLOAT,  DT_BFLOAT16, DT_INT8,   DT_INT16, DT_INT32,
                                      DT_UINT8,  DT_UINT16,   DT_UINT32, DT_BOOL};

// The "dims" input of "Reverse" is a bool per dimension, so there is no index type to constrain.
void RegisterReverse(KaveroOpRegistrar& r) {
  TypeVariants<ReverseOp<ReverseVariant::kDims>>(r, "T", kReverseTypes, {"dims"});
}

// "axis" lists dimension numbers and has a Tidx attribute. It is held to int32 here, so a node
// with int64 axes matches no variant.
void RegisterReverseV2(KaveroOpRegistrar& r) {
  for (DataType t : kReverseTypes) {
    Variant<ReverseOp<ReverseVariant::kAxes>>(r, [t](KernelDefBuilder& b) {
      b.TypeConstraint("T", t).TypeConstraint("Tidx", DT_INT32).HostMemory("axis");
    });
  }
}

// shift and axis have independent index types, so each T needs the full 2 x 2 set: 9 types give 36
// variants. The template arguments of RollOp are in the order shift, axis, and the DT_ arguments
// beside them must follow the same order.
void RegisterRoll(KaveroOpRegistrar& r) {
  auto one = [&](auto tag, DataType t, DataType shift, DataType axis) {
    Variant<typename decltype(tag)::type>(r, [&](KernelDefBuilder& b) {
      b.TypeConstraint("T", t)
          .TypeConstraint("Tshift", shift)
          .TypeConstraint("Taxis", axis)
          .HostMemory("shift")
          .HostMemory("axis");
    });
  };
  for (DataType t : {DT_BFLOAT16, DT_FLOAT, DT_INT32, DT_INT16, DT_INT8, DT_UINT32, DT_UINT16,
                     DT_UINT8, DT_BOOL}) {
    one(Tag<RollOp<int, int>>{}, t, DT_INT32, DT_INT32);
    one(Tag<RollOp<int, long>>{}, t, DT_INT32, DT_INT64);   // NOLINT
    one(Tag<RollOp<long, int>>{}, t, DT_INT64, DT_INT32);   // NOLINT
    one(Tag<RollOp<long, long>>{}, t, DT_INT64, DT_INT64);  // NOLINT
  }
}

// One class serves both index types, unlike the templated kernels above, so the type of begin, end
// and strides is not known from the class. Three types times two index types give 6 variants.
void RegisterTensorStridedSliceUpdate(KaveroOpRegistrar& r) {
  for (DataType t : {DT_FLOAT, DT_BFLOAT16, DT_INT32}) {
    for (DataType index : {DT_INT32, DT_INT64}) {
      Variant<TensorStridedSliceUpdateOp>(r, [t, index](KernelDefBuilder& b) {
        b.TypeConstraint("T", t).TypeConstraint("Index", index).HostMemory("begin").HostMemory(
            "end").HostMemory("strides");
      });
    }
  }
}

// No argument is marked host memory, so the int32 vector is an ordinary device tensor on both
// sides.
void RegisterDataFormatVecPermute(KaveroOpRegistrar& r) {
  Variant<DataFormatVecPermuteOp>(r, [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_INT32); });
}

// Float is the one data type served. The sequence lengths are not marked host memory, so they stay
// a device input, and their type is not constrained here.
void RegisterReverseSequence(KaveroOpRegistrar& r) {
  Variant<ReverseSequence<float>>(r,
                                  [](KernelDefBuilder& b) { b.TypeConstraint("T", DT_FLOAT); });
}

// T varies over float and bfloat16; every index attribute is int32 and its inputs host memory.
template <typename Op>
void RegisterSpaceBatch(KaveroOpRegistrar& r, std::initializer_list<const char*> int32_attrs,
                        std::initializer_list<const char*> host_memory) {
  // For "BatchToSpaceND" each pass constrains T, Tblock_shape and Tcrops. The int32 constraints
  // are needed: the kernels read paddings and crops with flat<int32_t>(), which does not accept an
  // int64 tensor.
  for (DataType t : {DT_FLOAT, DT_BFLOAT16}) {
    Variant<Op>(r, [&, t](KernelDefBuilder& b) {
      b.TypeConstraint("T", t);
      for (const char* attr : int32_attrs) b.TypeConstraint(attr, DT_INT32);
      for (const char* name : host_memory) b.HostMemory(name);
    });
  }
}

void RegisterBatchToSpaceND(KaveroOpRegistrar& r) {
  RegisterSpaceBatch<BatchToSpaceNDOp<int, int>>(r, {"Tblock_shape", "Tcrops"},
                                                 {"block_shape", "crops"});
}

// The index attribute is called Tidx in this op and Tpaddings in "SpaceToBatch". The names must be
// those of the TensorFlow op definitions.
void RegisterBatchToSpace(KaveroOpRegistrar& r) {
  RegisterSpaceBatch<BatchToSpaceOp<int>>(r, {"Tidx"}, {"crops"});
}

void RegisterSpaceToBatchND(KaveroOpRegistrar& r) {
  RegisterSpaceBatch<SpaceToBatchNDOp<int, int>>(r, {"Tblock_shape", "Tpaddings"},
                                                 {"block_shape", "paddings"});
}

void RegisterSpaceToBatch(KaveroOpRegistrar& r) {
  RegisterSpaceBatch<SpaceToBatchOp<int>>(r, {"Tpaddings"}, {"paddings"});
}

// One class does both directions, chosen by its bool argument: true is depth to space, false is
// space to depth. The block size is an attribute, so no input needs host memory.
void RegisterDepthToSpace(KaveroOpRegistrar& r) {
  TypeVariants<DepthAndSpaceBase<true>>(r, "T", {DT_FLOAT, DT_BFLOAT16}, {});
}

// Takes uint8 in addition to the two types of the opposite direction.
void RegisterSpaceToDepth(KaveroOpRegistrar& r) {
  TypeVariants<DepthAndSpaceBase<false>>(r, "T", {DT_FLOAT, DT_BFLOAT16, DT_UINT8}, {});
}

// ---- the unit's initializer -----------------------------------------------------------------

const Bf16ConversionGuideline kEmpty{};

// Creates the registrars from its constructor. As function-local statics they are built in
// statement order and outlive the constructor, lasting until program exit. Each ties an op name to
// a bfloat16 guideline and to the callback that adds its variants, so a new op needs both a
// callback above and a line here.
struct SlicingKernelsInitializer {
  SlicingKernelsInitializer() {
    static KaveroOpRegistrar concat("Concat", Bf16ConversionGuideline{"T"}, &RegisterConcat);
    static KaveroOpRegistrar concat_v2("ConcatV2", Bf16ConversionGuideline{"T"},
                                       &RegisterConcatV2);
    // NoBf16Conversion marks an op without a float variant; "DataFormatVecPermute" below is the
    // other one.
    static KaveroOpRegistrar concat_offset("ConcatOffset", NoBf16Conversion{},
                                           &RegisterConcatOffset);
    static KaveroOpRegistrar reverse("Reverse", kEmpty, &RegisterReverse);
    static KaveroOpRegistrar reverse_v2("ReverseV2", kEmpty, &RegisterReverseV2);
    static KaveroOpRegistrar roll("Roll", kEmpty, &RegisterRoll);
    static KaveroOpRegistrar split("Split", kEmpty, &RegisterSplit);
    static KaveroOpRegistrar split_v("SplitV", kEmpty, &RegisterSplitV);
    static KaveroOpRegistrar slice("Slice", kEmpty, &RegisterSlice);
    static KaveroOpRegistrar strided_slice("StridedSlice", kEmpty, &RegisterStridedSlice);
    static KaveroOpRegistrar strided_slice_grad("StridedSliceGrad", kEmpty,
                                                &RegisterStridedSliceGrad);
    static KaveroOpRegistrar tile("Tile", kEmpty, &RegisterTile);
    static KaveroOpRegistrar mirror_pad_grad("MirrorPadGrad", kEmpty, &RegisterMirrorPadGrad);
    static KaveroOpRegistrar pad("Pad", kEmpty, &RegisterPad);
    static KaveroOpRegistrar mirror_pad("MirrorPad", kEmpty, &RegisterPad);
    static KaveroOpRegistrar pad_v2("PadV2", kEmpty, &RegisterPadV2);
    static KaveroOpRegistrar data_format_vec_permute(
        "DataFormatVecPermute", NoBf16Conversion{}, &RegisterDataFormatVecPermute);
    static KaveroOpRegistrar reverse_sequence("ReverseSequence", kEmpty,
                                              &RegisterReverseSequence);
    static KaveroOpRegistrar tensor_strided_slice_update("TensorStridedSliceUpdate", kEmpty,
                                                         &RegisterTensorStridedSliceUpdate);
    static KaveroOpRegistrar batch_to_space_nd("BatchToSpaceND", Bf16ConversionGuideline{"T"},
                                               &RegisterBatchToSpaceND);
    static KaveroOpRegistrar batch_to_space("BatchToSpace", Bf16ConversionGuideline{"T"},
                                            &RegisterBatchToSpace);
    static KaveroOpRegistrar space_to_batch_nd("SpaceToBatchND", Bf16ConversionGuideline{"T"},
                                               &RegisterSpaceToBatchND);
    static KaveroOpRegistrar space_to_batch("SpaceToBatch", Bf16ConversionGuideline{"T"},
                                            &RegisterSpaceToBatch);
    static KaveroOpRegistrar depth_to_space("DepthToSpace", kEmpty, &RegisterDepthToSpace);
    static KaveroOpRegistrar space_to_depth("SpaceToDepth", kEmpty, &RegisterSpaceToDepth);

    // Load-time rows: "Pack" and "Unpack" are registered with TensorFlow directly.
    RegisterNowForTypes<PackOp>("Pack", "PackOp", {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_BOOL});
    // "Unpack" leaves out bool, which "Pack" takes.
    RegisterNowForTypes<UnpackOp>("Unpack", "UnpackOp", {DT_FLOAT, DT_BFLOAT16, DT_INT32});
  }
};

// Loading the library runs the constructor. The object has to stay below kEmpty, because the
// constructor uses it and objects with dynamic initialization in one source file are initialized
// in order of definition.
const SlicingKernelsInitializer slicing_kernels_initializer;

}  // namespace
}  // namespace tensorflow_kvu
