// The general-kernel unit's registrations: at load, the direct registrations of the basic
// tensor kernels, the device's own ops "KaveroSize" and "KaveroDevConst", and the queued
// registrars whose callbacks register the remaining kernels when the first device is created.
// The order of the steps below is fixed: it is the order of TensorFlow's registry entries and
// of the registrar queue.
#include <functional>
#include <typeinfo>
#include <vector>

#include "kavero_device/kernels/array/kvu_broadcast_args.h"
#include "kavero_device/kernels/array/kvu_fill_op.h"
#include "kavero_device/kernels/array/kvu_reshape_op.h"
#include "kavero_device/kernels/array/kvu_size_op.h"
#include "kavero_device/kernels/array/kvu_zeros_like_op.h"
#include "kavero_device/kernels/general/kvu_const_op.h"
#include "kavero_device/kernels/general/kvu_identity_op.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/math/kvu_cast_op.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/random/kvu_stateless_random_ops.h"
#include "kavero_device/kernels/resource/kvu_unsupported_legacy_ops.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/shape_inference.h"
#include "tensorflow/core/framework/tensor.pb.h"

namespace tensorflow_kvu {
namespace {

using namespace registration;  // NOLINT: the DT_ names and helpers
using tensorflow::DataType;
using tensorflow::KernelDefBuilder;

// ---- registration callbacks -----------------------------------------------------------------

void RegisterBroadcastGradientArgs(KaveroOpRegistrar& r) {
  Variant<BCastGradArgsOp<int>>(r, [](KernelDefBuilder& b) {
    b.TypeConstraint("T", DT_INT32)
        .HostMemory("s0")
        .HostMemory("s1")
        .HostMemory("r0")
        .HostMemory("r1");
  });
  Variant<BCastGradArgsOp<long>>(r, [](KernelDefBuilder& b) {  // NOLINT
    b.TypeConstraint("T", DT_INT64)
        .HostMemory("s0")
        .HostMemory("s1")
        .HostMemory("r0")
        .HostMemory("r1");
  });
  r.marker_handler = &BroadcastGradientArgsMayBeClustered;
}

void RegisterCast(KaveroOpRegistrar& r) {
  static const DataType kTypes[] = {DT_FLOAT, DT_BFLOAT16, DT_BOOL,   DT_INT8,   DT_INT16, DT_INT32,
                                    DT_INT64, DT_UINT8,    DT_UINT16, DT_UINT32, DT_UINT64};
  ListVariant<CastOp>(r, {{"SrcT", kTypes}, {"DstT", kTypes}});
}

void RegisterEnsureShape(KaveroOpRegistrar& r) {
  TypeVariants<EnsureShapeOp>(r, "T",
                              {DT_FLOAT, DT_INT8, DT_UINT8, DT_INT16, DT_UINT16, DT_INT32,
                               DT_UINT32, DT_BFLOAT16, DT_BOOL});
}

void RegisterIdentity(KaveroOpRegistrar& r) {
  TypeVariants<IdentityOp>(r, "T", kIdentityTypes);
  TypeVariants<ListHandleIdentityOp>(r, "T", {tensorflow::DT_VARIANT});
  r.marker_handler = &IdentityMayBeClustered;
}

void RegisterDeepCopy(KaveroOpRegistrar& r) {
  TypeVariants<IdentityOp>(r, "T",
                           {DT_FLOAT, DT_BFLOAT16, DT_INT64, DT_INT32, DT_INT8, DT_INT16, DT_UINT8,
                            DT_UINT16, DT_UINT32, DT_BOOL, DT_RESOURCE});
}

void RegisterIdentityTypes(KaveroOpRegistrar& r) {
  TypeVariants<IdentityOp>(r, "T", kIdentityTypes);
}

void RegisterPlaceholderWithDefault(KaveroOpRegistrar& r) {
  TypeVariants<IdentityOp>(r, "dtype",
                           {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8, DT_BOOL, DT_RESOURCE});
  r.register_in_marker = false;
}

void RegisterIdentityN(KaveroOpRegistrar& r) {
  Untyped<IdentityNOp>(r);
  r.marker_handler = &IdentityNMayBeClustered;
}

void RegisterReshape(KaveroOpRegistrar& r) {
  ListVariant<ReshapeOp>(
      r, {{"T", {DT_BFLOAT16, DT_FLOAT, DT_INT32, DT_BOOL}}, {"Tshape", kIndexTypes}}, {"shape"});
}

void RegisterKaveroSize(KaveroOpRegistrar& r) {
  for (DataType t : {DT_FLOAT, DT_BFLOAT16, DT_INT64, DT_INT32, DT_INT8}) {
    for (DataType out : {DT_INT32, DT_INT64}) {
      Variant<KaveroSizeOp>(r, [&](KernelDefBuilder& b) {
        b.TypeConstraint("out_type", out).TypeConstraint("T", t);
      });
    }
  }
}

void RegisterSize(KaveroOpRegistrar& r) {
  for (DataType t : {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8}) {
    Variant<KaveroHostSizeOp<int>>(r, [&](KernelDefBuilder& b) {
      b.HostMemory("output").TypeConstraint("out_type", DT_INT32).TypeConstraint("T", t);
    });
  }
  for (DataType t : {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8}) {
    Variant<KaveroHostSizeOp<long>>(r, [&](KernelDefBuilder& b) {  // NOLINT
      b.HostMemory("output").TypeConstraint("out_type", DT_INT64).TypeConstraint("T", t);
    });
  }
}

void RegisterZerosLike(KaveroOpRegistrar& r) {
  TypeVariants<ZerosLikeOp>(r, "T",
                            {DT_BOOL, DT_UINT8, DT_INT8, DT_UINT16, DT_INT16, DT_UINT32, DT_INT32,
                             DT_FLOAT, DT_BFLOAT16});
}

void RegisterConst(KaveroOpRegistrar& r) {
  TypeVariants<ConstantOp>(r, "dtype", kFloatTypes, {"output"});
  // A variant of a data type this build leaves out.
  if (r.counters != nullptr) ++r.counters->KaveroOpRegistrar_Variant_compiled_out;
  TypeVariants<ConstantOp>(
      r, "dtype", {DT_INT64, DT_INT32, DT_INT8, DT_UINT8, DT_INT16, DT_UINT16, DT_BOOL, DT_STRING},
      {"output"});
}

template <typename T>
void DevConstVariant(KaveroOpRegistrar& r) {
  Variant<KaveroDevConstantOp<T>>(r, [](KernelDefBuilder& b) { b.TypeConstraint<T>("dtype"); });
}

void RegisterKaveroDevConst(KaveroOpRegistrar& r) {
  DevConstVariant<float>(r);
  DevConstVariant<Eigen::bfloat16>(r);
  DevConstVariant<unsigned long>(r);  // NOLINT: the registered instance names
  DevConstVariant<long>(r);           // NOLINT
  DevConstVariant<int>(r);
  DevConstVariant<signed char>(r);
  DevConstVariant<unsigned char>(r);
  DevConstVariant<bool>(r);
  DevConstVariant<short>(r);  // NOLINT
  DevConstVariant<unsigned int>(r);
  DevConstVariant<unsigned short>(r);  // NOLINT
}

// ---- the unit's initializer -----------------------------------------------------------------

const Bf16ConversionGuideline kEmpty{};

// ---- stateless random ops: one variant per combination, the leftmost attribute slowest --------
// Call `f` with each listed TensorFlow type and a value of its element type.
struct IndexTypes {
  template <typename F>
  void operator()(F f) const {
    f(DT_INT32, int{});
    f(DT_INT64, long{});  // NOLINT
  }
};
struct FullIntTypes {
  template <typename F>
  void operator()(F f) const {
    f(DT_INT32, int{});
    f(DT_INT64, long{});  // NOLINT
    f(DT_UINT32, static_cast<unsigned int>(0));
    f(DT_UINT64, static_cast<unsigned long>(0));  // NOLINT
  }
};

void RegisterStatelessRandomUniform(KaveroOpRegistrar& r) {
  IndexTypes()([&](DataType t, auto index) {
    for (DataType dtype : kFloatTypes) {
      Variant<StatelessRandomUniformBase<decltype(index)>>(r, [&](KernelDefBuilder& b) {
        b.TypeConstraint("dtype", dtype)
            .TypeConstraint("T", t)
            .TypeConstraint("Tseed", t)
            .HostMemory("shape");
      });
    }
  });
}

void RegisterStatelessRandomUniformV2(KaveroOpRegistrar& r) {
  IndexTypes()([&](DataType tshape, auto index) {
    for (DataType dtype : kFloatTypes) {
      Variant<StatelessRandomUniformBase<decltype(index)>>(r, [&](KernelDefBuilder& b) {
        b.TypeConstraint("Tshape", tshape).TypeConstraint("dtype", dtype).HostMemory("shape");
      });
    }
  });
}

// The seeded integer ops: dtype x T x Tseed ("Tseed" chooses no class).
template <IntType K, typename Dtypes>
void RegisterStatelessSeededInt(KaveroOpRegistrar& r,
                                std::initializer_list<const char*> host_memory) {
  Dtypes()([&](DataType dtype, auto value) {
    IndexTypes()([&](DataType t, auto index) {
      for (DataType tseed : kIndexTypes) {
        using Op = StatelessRandomUniformIntOps<K, decltype(value), decltype(index)>;
        Variant<Op>(r, [&](KernelDefBuilder& b) {
          b.TypeConstraint("dtype", dtype).TypeConstraint("T", t).TypeConstraint("Tseed", tseed);
          for (const char* name : host_memory) b.HostMemory(name);
        });
      }
    });
  });
}

// The key-and-counter integer ops: dtype x Tshape.
template <IntType K, typename Dtypes>
void RegisterStatelessKeyedInt(KaveroOpRegistrar& r,
                               std::initializer_list<const char*> host_memory) {
  Dtypes()([&](DataType dtype, auto value) {
    IndexTypes()([&](DataType tshape, auto index) {
      using Op = StatelessRandomUniformIntOps<K, decltype(value), decltype(index)>;
      Variant<Op>(r, [&](KernelDefBuilder& b) {
        b.TypeConstraint("dtype", dtype).TypeConstraint("Tshape", tshape);
        for (const char* name : host_memory) b.HostMemory(name);
      });
    });
  });
}

void RegisterStatelessRandomUniformInt(KaveroOpRegistrar& r) {
  RegisterStatelessSeededInt<UniformInt, IndexTypes>(r, {"shape", "minval", "maxval"});
}
void RegisterStatelessRandomUniformIntV2(KaveroOpRegistrar& r) {
  RegisterStatelessKeyedInt<UniformIntV2, IndexTypes>(r, {"shape", "minval", "maxval", "alg"});
}
void RegisterStatelessRandomUniformFullInt(KaveroOpRegistrar& r) {
  RegisterStatelessSeededInt<UniformFullInt, FullIntTypes>(r, {"shape"});
}
void RegisterStatelessRandomUniformFullIntV2(KaveroOpRegistrar& r) {
  RegisterStatelessKeyedInt<UniformFullIntV2, FullIntTypes>(r, {"shape"});
}

// The rest of a load-time definition: arguments kept in host memory.
std::function<void(KernelDefBuilder&)> HostMemory(std::vector<const char*> names) {
  return [names](KernelDefBuilder& b) {
    for (const char* name : names) b.HostMemory(name);
  };
}

// The rest of a load-time definition: index attribute `attr` of type `index`, its input `input`
// in host memory (shapes and dimensions are read on the host).
std::function<void(KernelDefBuilder&)> IndexOnHost(const char* attr, DataType index,
                                                   const char* input) {
  return [=](KernelDefBuilder& b) { b.TypeConstraint(attr, index).HostMemory(input); };
}

struct GeneralKernelsInitializer {
  GeneralKernelsInitializer() {
    // Load-time rows (RegisterNow...) need no generation check and carry readable class names.
    // 1-3: BroadcastArgs, BroadcastGradientArgs, BroadcastTo.
    RegisterNowEach<BCastArgsOp<int>>("BroadcastArgs", "BCastArgsOp<int32>", "T", {DT_INT32},
                                      HostMemory({"s0", "s1", "r0"}));
    RegisterNowEach<BCastArgsOp<long>>("BroadcastArgs", "BCastArgsOp<int64_t>", "T", {DT_INT64},
                                       HostMemory({"s0", "s1", "r0"}));  // NOLINT
    static KaveroOpRegistrar broadcast_gradient_args("BroadcastGradientArgs", NoBf16Conversion{},
                                                     &RegisterBroadcastGradientArgs);
    for (DataType t : {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8, DT_INT16, DT_UINT32, DT_UINT8,
                       DT_UINT16, DT_BOOL}) {
      RegisterNowEach<BroadcastToOp<int>>("BroadcastTo", "BroadcastToOp<int32>", "T", {t},
                                          IndexOnHost("Tidx", DT_INT32, "shape"));
      RegisterNowEach<BroadcastToOp<long>>("BroadcastTo", "BroadcastToOp<int64_t>", "T", {t},
                                           IndexOnHost("Tidx", DT_INT64, "shape"));  // NOLINT
    }
    // 4: Cast, EnsureShape.
    static KaveroOpRegistrar cast("Cast", NoBf16Conversion{}, &RegisterCast);
    static KaveroOpRegistrar ensure_shape("EnsureShape", kEmpty, &RegisterEnsureShape);
    // 5: ExpandDims, Fill.
    for (DataType t : {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8, DT_UINT8, DT_BOOL}) {
      for (DataType dim : kIndexTypes)
        RegisterNowEach<ExpandDimsOp>("ExpandDims", "ExpandDimsOp", "T", {t},
                                      IndexOnHost("Tdim", dim, "dim"));
    }
    // int64 too: Keras makes its step counters' zeros with Fill.
    for (DataType t : {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT64}) {
      RegisterNowEach<FillOp<int>>("Fill", "FillOp<int32>", "T", {t},
                                   IndexOnHost("index_type", DT_INT32, "dims"));
      RegisterNowEach<FillOp<long>>("Fill", "FillOp<int64_t>", "T", {t},
                                    IndexOnHost("index_type", DT_INT64, "dims"));  // NOLINT
    }
    // 6: the identity family.
    static KaveroOpRegistrar identity("Identity", kEmpty, &RegisterIdentity);
    static KaveroOpRegistrar deep_copy("DeepCopy", kEmpty, &RegisterDeepCopy);
    static KaveroOpRegistrar stop_gradient("StopGradient", kEmpty, &RegisterIdentityTypes);
    static KaveroOpRegistrar prevent_gradient("PreventGradient", kEmpty, &RegisterIdentityTypes);
    static KaveroOpRegistrar placeholder_with_default("PlaceholderWithDefault", kEmpty,
                                                      &RegisterPlaceholderWithDefault);
    static KaveroOpRegistrar identity_n("IdentityN", kEmpty, &RegisterIdentityN);
    // 7: OnesLike.
    RegisterNowForTypes<OnesLikeOp>("OnesLike", "OnesLikeOp",
                                    {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8});
    // 10-11: Reshape, KaveroSize, Size.
    static KaveroOpRegistrar reshape("Reshape", kEmpty, &RegisterReshape);
    static KaveroOpRegistrar kavero_size("KaveroSize", kEmpty, &RegisterKaveroSize);
    static KaveroOpRegistrar size("Size", kEmpty, &RegisterSize);
    // 12: Squeeze.
    RegisterNowForTypes<SqueezeOp>("Squeeze", "SqueezeOp",
                                   {DT_BFLOAT16, DT_FLOAT, DT_INT8, DT_INT16, DT_INT32, DT_UINT8,
                                    DT_UINT16, DT_UINT32, DT_BOOL, DT_INT64});
    // 13: ZerosLike.
    static KaveroOpRegistrar zeros_like("ZerosLike", kEmpty, &RegisterZerosLike);
    // 15: Const, KaveroDevConst.
    static KaveroOpRegistrar constant("Const", NoBf16Conversion{}, &RegisterConst);
    static KaveroOpRegistrar dev_const("KaveroDevConst", NoBf16Conversion{},
                                       &RegisterKaveroDevConst);
    // 20: the legacy reference-variable ops.
    ConditionalOpApplyAdadeltaRegistrar();
    ConditionalOpApplyAdagradRegistrar();
    ConditionalOpApplyAdagradV2Registrar();
    ConditionalOpApplyAdamRegistrar();
    ConditionalOpApplyAdaMaxRegistrar();
    ConditionalOpApplyAddSignRegistrar();
    ConditionalOpApplyCenteredRMSPropRegistrar();
    ConditionalOpApplyFtrlRegistrar();
    ConditionalOpApplyFtrlV2Registrar();
    ConditionalOpApplyGradientDescentRegistrar();
    ConditionalOpApplyMomentumRegistrar();
    ConditionalOpApplyPowerSignRegistrar();
    ConditionalOpApplyRMSPropRegistrar();
    ConditionalOpAssignRegistrar();
    ConditionalOpAssignAddRegistrar();
    ConditionalOpAssignSubRegistrar();
    ConditionalOpVariableRegistrar();
    ConditionalOpVariableV2Registrar();
    ConditionalOpTemporaryVariableRegistrar();
    ConditionalOpDestroyTemporaryVariableRegistrar();
    // 21: the stateless random ops.
    static KaveroOpRegistrar stateless_uniform("StatelessRandomUniform", kEmpty,
                                               &RegisterStatelessRandomUniform);
    static KaveroOpRegistrar stateless_uniform_v2("StatelessRandomUniformV2", kEmpty,
                                                  &RegisterStatelessRandomUniformV2);
    static KaveroOpRegistrar stateless_full_int("StatelessRandomUniformFullInt", kEmpty,
                                                &RegisterStatelessRandomUniformFullInt);
    static KaveroOpRegistrar stateless_full_int_v2("StatelessRandomUniformFullIntV2", kEmpty,
                                                   &RegisterStatelessRandomUniformFullIntV2);
    static KaveroOpRegistrar stateless_int("StatelessRandomUniformInt", kEmpty,
                                           &RegisterStatelessRandomUniformInt);
    static KaveroOpRegistrar stateless_int_v2("StatelessRandomUniformIntV2", kEmpty,
                                              &RegisterStatelessRandomUniformIntV2);
  }
};

const GeneralKernelsInitializer general_kernels_initializer;

tensorflow::Status KaveroDevConstShape(tensorflow::shape_inference::InferenceContext* c) {
  const tensorflow::TensorProto* proto = nullptr;
  TF_RETURN_IF_ERROR(c->GetAttr("value", &proto));
  TF_RETURN_IF_ERROR(tensorflow::TensorShape::IsValidShape(proto->tensor_shape()));
  tensorflow::TensorShape shape(proto->tensor_shape());
  std::vector<tensorflow::shape_inference::DimensionHandle> dims;
  for (int i = 0; i < shape.dims(); ++i) dims.push_back(c->MakeDim(shape.dim_size(i)));
  c->set_output(0, c->MakeShape(dims));
  return tensorflow::Status::OK();
}

}  // namespace
}  // namespace tensorflow_kvu

REGISTER_OP("KaveroSize")
    .Input("input: T")
    .Output("output: out_type")
    .Attr("T: type")
    .Attr("out_type: {int32, int64} = DT_INT32")
    .SetShapeFn(tensorflow::shape_inference::ScalarShape);

REGISTER_OP("KaveroDevConst")
    .Output("output: dtype")
    .Attr("value: tensor")
    .Attr("dtype: type")
    .SetShapeFn(tensorflow_kvu::KaveroDevConstShape);
