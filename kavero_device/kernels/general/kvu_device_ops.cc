// The device-ops unit: Shape, ShapeN and Snapshot kernels, and at load the registrations of
// the argument, return-value, shape, snapshot, no-op and explicit-copy kernels.
#include "kavero_device/kernels/general/kvu_device_ops.h"

#include <limits>
#include <type_traits>

#include "corvane_helpers/fill_and_copy_nodes.h"
#include "kavero_device/graph_passes/rava/launch_input_args.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/general/kvu_arg_op.h"
#include "kavero_device/kernels/general/kvu_kavero_copy_op.h"
#include "kavero_device/kernels/general/kvu_retval_op.h"
#include "kavero_device/kernels/general/no_op.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/kvu_shape_following_fills.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/common_shape_fns.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/framework/register_types.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

// The shape kernels write their results element by element from the CPU, so they ask for a host
// buffer at each allocation.
tensorflow::AllocatorAttributes OnHost() {
  tensorflow::AllocatorAttributes attr;
  attr.set_on_host(true);
  return attr;
}

// Held as int64_t so that 64-bit dimension sizes are compared with it before they are narrowed.
constexpr int64_t kInt32Limit = std::numeric_limits<int32_t>::max();

}  // namespace

// Reads the input's shape and never its data, so the input may lie in device memory. The result is
// a vector with one element per dimension: [2, 3, 5] gives {2, 3, 5}, and a scalar gives an empty
// vector because the loop has no pass.
template <typename OutType>
void ShapeOp<OutType>::ComputeOnHost(tensorflow::OpKernelContext* ctx) {
  const tensorflow::TensorShape& shape = ctx->input(0).shape();
  const int rank = shape.dims();
  tensorflow::Tensor* out = nullptr;
  OP_REQUIRES_OK(ctx, ctx->allocate_output(0, tensorflow::TensorShape({rank}), &out, OnHost()));
  auto values = out->vec<OutType>();
  for (int i = 0; i < rank; ++i) {
    const int64_t size = shape.dim_size(i);
    // For a 64-bit OutType the condition is false and every size goes through. For int32_t the
    // comparison is strict, so 2147483646 is the largest size accepted; a larger one fails the op
    // before the cast could wrap.
    if (std::is_same<OutType, int32_t>::value) {
      OP_REQUIRES(ctx, size < kInt32Limit,
                  tensorflow::errors::InvalidArgument("Shape output type is 32-bit ", " but dim ",
                                                      i, " is ", size));
    }
    values(i) = static_cast<OutType>(size);
  }
}

template <typename OutType>
void ShapeOp<OutType>::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  VLOG(4) << "Performing Shape on KVU: " << name();
  ComputeOnHost(ctx);
}

template <typename OutType>
void ShapeOp<OutType>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                             corvane_helpers::graph&, KvuTensorRefs& outputs,
                                             const std::vector<int>&) {
  // In a cluster the shape is still computed by the CPU, while the graph is being built, and no
  // node is added for it.
  ComputeOnHost(ctx);
  SetHostComputedOutputs(*this, outputs, 1);
}

// Output i describes input i, and the ranks may differ: inputs shaped [2, 3] and [] give {2, 3}
// and an empty vector. A size too large for OutType returns from the whole method, so the outputs
// of later inputs are then not allocated.
template <typename OutType>
void ShapeNOp<OutType>::ComputeOnHost(tensorflow::OpKernelContext* ctx) {
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    const tensorflow::TensorShape& shape = ctx->input(i).shape();
    const int rank = shape.dims();
    tensorflow::Tensor* out = nullptr;
    OP_REQUIRES_OK(ctx, ctx->allocate_output(i, tensorflow::TensorShape({rank}), &out, OnHost()));
    auto values = out->vec<OutType>();
    for (int j = 0; j < rank; ++j) {
      const int64_t size = shape.dim_size(j);
      if (std::is_same<OutType, int32_t>::value) {
        OP_REQUIRES(ctx, size < kInt32Limit,
                    tensorflow::errors::InvalidArgument("ShapeN output type is 32-bit but shape ",
                                                        i, " dim ", j, " is ", size));
      }
      values(j) = static_cast<OutType>(size);
    }
  }
}

template <typename OutType>
void ShapeNOp<OutType>::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  VLOG(4) << "Performing ShapeN on KVU: " << name();
  ComputeOnHost(ctx);
}

template <typename OutType>
void ShapeNOp<OutType>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                              corvane_helpers::graph&, KvuTensorRefs& outputs,
                                              const std::vector<int>&) {
  ComputeOnHost(ctx);
  // One entry per input, since outputs and inputs pair up one to one.
  SetHostComputedOutputs(*this, outputs, ctx->num_inputs());
}

// Avoids the copy when it can: if the runtime lets the input buffer be reused, the output is that
// same buffer. Otherwise a fresh output is allocated and filled by a copy inside the device.
template <typename T>
void SnapshotOp<T>::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  const tensorflow::Tensor& input = ctx->input(0);
  tensorflow::Tensor* out = nullptr;
  if (!ctx->forward_input_to_output_with_shape(0, 0, input.shape(), &out)) {
    OP_REQUIRES_OK(ctx, ctx->allocate_output(0, input.shape(), &out));
  }
  // Equal addresses mean the input was forwarded, and its bytes are already in place.
  if (out->tensor_data().data() == input.tensor_data().data()) return;
  if (input.TotalBytes() == 0) return;
  OP_REQUIRES_OK(ctx, CopyInSameDevice(ctx, input, out));
  std::shared_ptr<corvane_helpers::device> device = GetKaveroDevice(ctx)->corvane_device();
  if (device != nullptr) {
    // An OK status from CopyInSameDevice is not taken as proof that the bytes have arrived: the
    // kernel blocks until the device reports the output's address ready. Without a device object
    // there is nothing to wait on and the step is skipped.
    device->wait_until_address_ready(reinterpret_cast<uint64_t>(out->tensor_data().data()));
  }
}

template <typename T>
void SnapshotOp<T>::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                          corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                          const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  // An empty input has no runtime tensor to copy from: the output is set from it, no node.
  SingleOutput prologue;
  // A false result means that nothing is left to build, so the method must return before it
  // touches prologue.output.
  if (!BeginSingleOutput(*this, ctx, outputs, output_indices, ctx->input(0).shape(), {0},
                         &prologue)) {
    return;
  }
  corvane_helpers::tensor& source = crv.TensorAt(0);
  corvane_helpers::tensor& destination = *prologue.output;
  // The prologue was handed outputs as well; clearing it first leaves destination as the single
  // entry, whatever was there before.
  outputs.clear();
  outputs.push_back(destination);
  FailOnGraphError(ctx, AddWholeCopyNode(crv, graph, source, destination));
}

namespace {

using namespace registration;  // NOLINT: the DT_ names and helpers
using tensorflow::DT_COMPLEX128;
using tensorflow::DT_COMPLEX64;
using tensorflow::DT_DOUBLE;
using tensorflow::DT_HALF;
using tensorflow::DT_QINT16;
using tensorflow::DT_QINT32;
using tensorflow::DT_QINT8;
using tensorflow::DT_QUINT16;
using tensorflow::DT_QUINT8;
using tensorflow::DT_VARIANT;
using tensorflow::KernelDefBuilder;

// The types of "T" that arguments and return values keep in device memory; int32, string
// and resource values stay on the host.
constexpr tensorflow::DataType kArgDeviceTypes[] = {
    DT_BOOL,   DT_INT8,   DT_UINT8,  DT_INT16,    DT_UINT16, DT_UINT32,    DT_INT64,
    DT_UINT64, DT_FLOAT,  DT_HALF,   DT_BFLOAT16, DT_DOUBLE, DT_COMPLEX64, DT_COMPLEX128,
    DT_QINT8,  DT_QUINT8, DT_QINT16, DT_QUINT16,  DT_QINT32, DT_VARIANT};
// Narrower than kArgDeviceTypes: DT_HALF and the quantized types are absent. The two lists are
// independent, so a type added to one has to be added to the other by hand if both ops need it.
constexpr tensorflow::DataType kRetvalDeviceTypes[] = {
    DT_BOOL,   DT_INT8,  DT_UINT8,    DT_INT16,     DT_UINT16,     DT_UINT32, DT_INT64,
    DT_UINT64, DT_FLOAT, DT_BFLOAT16, DT_COMPLEX64, DT_COMPLEX128, DT_DOUBLE, DT_VARIANT};
constexpr tensorflow::DataType kHostValueTypes[] = {DT_INT32, DT_STRING, DT_RESOURCE};
constexpr tensorflow::DataType kShapeNTypes[] = {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8};
constexpr tensorflow::DataType kShapeTypes[] = {DT_FLOAT, DT_BFLOAT16, DT_INT32, DT_INT8, DT_BOOL};

void RegisterDeviceArg(KaveroOpRegistrar& r) {
  Untyped<ArgOp>(r);
  r.register_in_marker = false;
}

// The device and host type lists do not overlap, so a type gets one unlabelled row. DT_INT32 has a
// second row under a label; kernel lookup matches labels, so only a node that carries this label
// gets it and the two rows do not clash.
void RegisterArg(KaveroOpRegistrar& r) {
  TypeVariants<ArgOp>(r, "T", kArgDeviceTypes);
  TypeVariants<ArgOp>(r, "T", kHostValueTypes, {"output"});
  // An int32 argument that only launches read as data: its host buffer goes on as device
  // memory, and the launch copies it (LabelArgsReadByLaunches).
  Variant<ArgOp>(r, [](KernelDefBuilder& b) {
    b.TypeConstraint("T", tensorflow::DT_INT32).Label(kLaunchInputArgLabel);
  });
  r.register_in_marker = false;
}

void RegisterRetval(KaveroOpRegistrar& r) {
  TypeVariants<RetvalOp>(r, "T", kRetvalDeviceTypes);
  TypeVariants<RetvalOp>(r, "T", kHostValueTypes, {"input"});
  r.register_in_marker = false;
}

// Shapes are read on the host: the output stays there.
template <typename Op>
void RegisterShape(const char* op, tensorflow::DataType out_type, const char* class_name,
                   TypeList types) {
  // The class is recorded once per call, ahead of its rows. In the loop, "out_type" selects the
  // C++ instance while "T" only adds rows that share it: two output types times the five
  // kShapeTypes make ten rows for "Shape".
  RecordFollowedDims<Op>();
  for (tensorflow::DataType type : types) {
    RegisterNow(KernelDefBuilder(op)
                    .Device(tensorflow::DEVICE_KVU)
                    .HostMemory("output")
                    .TypeConstraint("out_type", out_type)
                    .TypeConstraint("T", type),
                class_name, &Create<Op>);
  }
}

// T and type are passed separately and nothing here compares them, so the caller has to keep them
// in step.
template <typename T>
void RegisterSnapshot(tensorflow::DataType type, const char* class_name) {
  RecordFollowedDims<SnapshotOp<T>>();
  RegisterNow(KernelDefBuilder("Snapshot").Device(tensorflow::DEVICE_KVU).TypeConstraint("T", type),
              class_name, &Create<SnapshotOp<T>>);
}

// The load-time registrations, in their fixed order. Load-time rows (RegisterNow...) need no
// generation check and carry readable class names.
struct DeviceOpsInitializer {
  // The registrars are function-local statics: they are built in the order in which control
  // reaches them, and they live on after the constructor returns, which plain locals would not.
  DeviceOpsInitializer() {
    static KaveroOpRegistrar device_arg("_DeviceArg", NoBf16Conversion{}, &RegisterDeviceArg);
    static KaveroOpRegistrar arg("_Arg", NoBf16Conversion{}, &RegisterArg);
    RegisterNow(KernelDefBuilder("_DeviceRetval").Device(tensorflow::DEVICE_KVU), "RetvalOp",
                &Create<RetvalOp>);
    static KaveroOpRegistrar retval("_Retval", NoBf16Conversion{}, &RegisterRetval);

    RegisterShape<ShapeNOp<int32_t>>("ShapeN", DT_INT32, "ShapeNOp<int32>", kShapeNTypes);
    RegisterShape<ShapeNOp<int64_t>>("ShapeN", DT_INT64, "ShapeNOp<int64_t>", kShapeNTypes);
    RegisterShape<ShapeOp<int32_t>>("Shape", DT_INT32, "ShapeOp<int32>", kShapeTypes);
    RegisterShape<ShapeOp<int64_t>>("Shape", DT_INT64, "ShapeOp<int64_t>", kShapeTypes);

    // RegisterShape and RegisterSnapshot record their own classes. RetvalOp and NoOp are
    // registered through a bare RegisterNow, so they are recorded by hand.
    RecordFollowedDims<RetvalOp>();
    RecordFollowedDims<NoOp>();
    RegisterNow(KernelDefBuilder("NoOp").Device(tensorflow::DEVICE_KVU), "NoOp", &Create<NoOp>);
    RegisterSnapshot<float>(DT_FLOAT, "SnapshotOp<float>");
    RegisterSnapshot<Eigen::bfloat16>(DT_BFLOAT16, "SnapshotOp<bfloat16>");
    RegisterSnapshot<int8_t>(DT_INT8, "SnapshotOp<int8>");
    RegisterSnapshot<int16_t>(DT_INT16, "SnapshotOp<int16>");
    RegisterSnapshot<int32_t>(DT_INT32, "SnapshotOp<int32>");
    RegisterSnapshot<int64_t>(DT_INT64, "SnapshotOp<int64_t>");
    RegisterSnapshot<uint8_t>(DT_UINT8, "SnapshotOp<uint8>");
    RegisterSnapshot<uint16_t>(DT_UINT16, "SnapshotOp<uint16>");
    RegisterSnapshot<bool>(DT_BOOL, "SnapshotOp<bool>");

    // Unlike the argument and return-value registrars, this one leaves register_in_marker at its
    // default.
    static KaveroOpRegistrar copy("KaveroCopy", NoBf16Conversion{}, [](KaveroOpRegistrar& r) {
      TypeVariants<KaveroCopyOp>(r, "T", kFloatAndInt32Types);
    });
  }
};

// Nothing refers to this object; its construction at load is what runs the registrations above.
const DeviceOpsInitializer device_ops_initializer;

}  // namespace

// These instances can be linked from other units. The remaining SnapshotOp types are instantiated
// implicitly through RegisterSnapshot, so a unit that uses one of them directly needs a further
// line here.
template class ShapeOp<int32_t>;
template class ShapeOp<int64_t>;
template class ShapeNOp<int32_t>;
template class ShapeNOp<int64_t>;
template class SnapshotOp<float>;

}  // namespace tensorflow_kvu

// Defines the op itself, apart from its kernels. Input and output share T, and the shape function
// passes the input's shape on unchanged. The attribute bounds what a graph may express, while the
// "KaveroCopy" registrar above decides which of those types get a kernel from this unit.
REGISTER_OP("KaveroCopy")
    .Input("input: T")
    .Output("output: T")
    .Attr("T: numbertype")
    .SetShapeFn(tensorflow::shape_inference::UnchangedShape);

