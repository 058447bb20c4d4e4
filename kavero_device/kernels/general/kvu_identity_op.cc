/*
 * Passes tensors through in two settings. Run alone, the kernels forward TensorFlow tensors and
 * then wait for those that were copied. In a device graph, a non-empty input whose output is
 * listed gets an "identity" node and a new tensor, and otherwise the input's own runtime tensor is
 * handed on. Building a graph relies on the input step having run first, with input i at position
 * i of the kernel's tensors. The two tests at the end decide from attribute "T" whether a node may
 * join a cluster.
 */
#include "kavero_device/kernels/general/kvu_identity_op.h"

#include "kavero_device/helpers/kvu_assert.h"
#include "kavero_device/helpers/tensor_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_kernel_family.h"
#include "tensorflow/core/framework/node_def_util.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

// TensorFlow copies an output that must not share its input's buffer; the copy runs on the
// device, so the kernel waits until the output's data is written.
void WaitIfCopied(tensorflow::OpKernelContext* ctx, int i) {
  // Must come first: TensorFlow does not allow input(i) on a reference input.
  if (ctx->input_is_ref(i)) return;
  const tensorflow::Tensor* out = ctx->mutable_output(i);
  // Equal data pointers mean the output shares the input's buffer, so no copy was made and there
  // is nothing to wait for.
  if (out == nullptr || out->tensor_data().data() == ctx->input(i).tensor_data().data()) return;
  std::shared_ptr<corvane_helpers::device> device = GetKaveroDevice(ctx)->corvane_device();
  if (device != nullptr) {
    device->wait_until_address_ready(reinterpret_cast<uint64_t>(out->tensor_data().data()));
  }
}

// Gives an empty input a placeholder, so that it still takes a position and TensorAt(i) keeps
// meaning input i. For inputs of 4, 0 and 8 bytes, index 1 arrives when one tensor exists and
// becomes the placeholder at position 1, leaving position 2 for the last input.
void PrepareInput(KaveroKernel* kernel, tensorflow::OpKernelContext* ctx, uint64_t index,
                  corvane_helpers::tensor*& out, bool persistent) {
  // The range test has to stay in front, since input(index) is read in the same condition.
  if (index < static_cast<uint64_t>(ctx->num_inputs()) &&
      kernel->CrvContext().TensorCount() == index && ctx->input(index).TotalBytes() == 0) {
    out = &AddPlaceholder(kernel->CrvContext());
    return;
  }
  // The qualified name bypasses virtual dispatch. A plain call would reach the override, which
  // calls this function again without end.
  kernel->KaveroKernel::AllocateCorvaneInput(ctx, index, out, persistent);
}

// Adds "identity" from the runtime tensor at `position` to a new output tensor of output `i`;
// returns the new tensor or null (op failed).
corvane_helpers::tensor* AddIdentity(KaveroKernel* kernel, tensorflow::OpKernelContext* ctx,
                                     corvane_helpers::graph& graph,
                                     const std::vector<int>& output_indices, int i) {
  auto& crv = kernel->CrvContext();
  const tensorflow::Tensor& input = ctx->input(i);
  tensorflow::Tensor* out = nullptr;
  tensorflow::Status s = KaveroKernel::AllocateOutput(ctx, output_indices, i, input.shape(), &out);
  if (!s.ok()) {
    KVU_FAIL_OP_REQUIRES_OK(ctx, s);
    return nullptr;
  }
  corvane_helpers::tensor& in = crv.TensorAt(i);
  auto created = CreateTensorFromTf(crv, input, i, true);
  if (!created.ok()) {
    FailOnGraphError(ctx, created.error());
    return nullptr;
  }
  corvane_helpers::tensor& result = created->get();
  // The node takes no parameters: the null pointer and size 0 stand where a parameter block would
  // go.
  if (FailOnGraphError(ctx, graph.add_node({in.get_handle()}, {result.get_handle()}, nullptr, 0,
                                           std::string("identity"), nullptr))) {
    return nullptr;
  }
  return &result;
}

// IdentityN may have some outputs listed and others not, so each index is looked up by itself.
bool Listed(const std::vector<int>& output_indices, int i) {
  for (int o : output_indices) {
    if (o == i) return true;
  }
  return false;
}

}  // namespace

void IdentityOp::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  // Forwarding comes first because the wait compares the output's buffer with the input's and
  // returns at once when no output is set.
  ForwardInputToOutput(ctx, 0);
  WaitIfCopied(ctx, 0);
}

void IdentityOp::AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                                      corvane_helpers::tensor*& out, bool persistent) {
  PrepareInput(this, ctx, index, out, persistent);
}

void IdentityOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                       corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                       const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  // An empty tensor has no data to copy, and an output that is not listed needs no tensor of its
  // own; both cases share the input's runtime tensor below.
  if (ctx->input(0).TotalBytes() != 0 && !output_indices.empty()) {
    corvane_helpers::tensor* result = AddIdentity(this, ctx, graph, output_indices, 0);
    if (result != nullptr) outputs.push_back(*result);
    return;
  }
  ForwardInputToOutput(ctx, 0);
  outputs.push_back(crv.TensorAt(0));
}

void IdentityNOp::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  for (int i = 0; i < ctx->num_inputs(); ++i) ForwardInputToOutput(ctx, i);
  // A second loop, so that every copy is issued before the first wait and the copies can overlap.
  for (int i = 0; i < ctx->num_inputs(); ++i) WaitIfCopied(ctx, i);
}

void IdentityNOp::AllocateCorvaneInput(tensorflow::OpKernelContext* ctx, uint64_t index,
                                       corvane_helpers::tensor*& out, bool persistent) {
  PrepareInput(this, ctx, index, out, persistent);
}

void IdentityNOp::AddNodeToCorvaneGraph(tensorflow::OpKernelContext* ctx,
                                        corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                                        const std::vector<int>& output_indices) {
  auto& crv = CrvContext();
  OP_REQUIRES(ctx, ctx->num_inputs() > 0,
              tensorflow::errors::Internal("Length for attr 'T' of 0 must be at least minimum 1"));
  outputs.clear();
  // Adds one entry per input in input order, so outputs[i] belongs to output i. With three inputs,
  // output_indices {0, 2} and an empty input 2, only output 0 gets a node; 1 and 2 reuse their
  // input tensors. A failed node ends the loop early with the error on ctx.
  for (int i = 0; i < ctx->num_inputs(); ++i) {
    if (ctx->input(i).TotalBytes() != 0 && Listed(output_indices, i)) {
      corvane_helpers::tensor* result = AddIdentity(this, ctx, graph, output_indices, i);
      if (result == nullptr) return;
      outputs.push_back(*result);
    } else {
      ForwardInputToOutput(ctx, i);
      outputs.push_back(crv.TensorAt(i));
    }
  }
}

bool IdentityMayBeClustered(const tensorflow::Node& node) {
  const tensorflow::AttrValue* attr = node.attrs().Find("T");
  // Without a usable type there is nothing to exclude, so the node may be clustered.
  if (attr == nullptr || attr->value_case() != tensorflow::AttrValue::kType) return true;
  if (attr->type() == tensorflow::DT_RESOURCE) {
    VLOG(3) << "skipped marking Identity with DT_RESOURCE";
    return false;
  }
  if (attr->type() == tensorflow::DT_VARIANT) {
    VLOG(3) << "skipped marking Identity with DT_VARIANT";
    return false;
  }
  return true;
}

bool IdentityNMayBeClustered(const tensorflow::Node& node) {
  const tensorflow::AttrValue* attr_value = node.attrs().Find("T");
  KVU_ASSERT(attr_value);
  // The excluded types form the outer loop, so the log names the first match in this order and not
  // in the node's: {half, resource} reports resource. An empty type list passes.
  for (tensorflow::DataType excluded : {tensorflow::DT_RESOURCE, tensorflow::DT_VARIANT,
                                        tensorflow::DT_DOUBLE, tensorflow::DT_HALF}) {
    for (int t : attr_value->list().type()) {
      if (t == excluded) {
        VLOG(3) << "skipped marking IdentityN with" << static_cast<int>(excluded);
        return false;
      }
    }
  }
  return true;
}

}  // namespace tensorflow_kvu
