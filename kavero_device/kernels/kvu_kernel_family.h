// The shared prologue of the device kernels and the helpers of the kernel families.
//
// Recipe of a new elementwise or parameter-record kernel (example: "Relu6Grad", the node
// "relu6_bwd_<type>" of the stand-in with inputs (gradients, features)):
//  1. The node: a node kernel in the stand-in's kernel library (platform/runtime/kernels), and
//     its parameter record in corvane/node_params.h when it has one.
//  2. The kernel: one family line (below), or one class, in a file of its family's folder
//     (here kernels/math/kvu_unary_ops.h; the README's layout table lists the folders).
//       KVU_SIMPLE_OP_CLASS(Relu6GradOp, "Relu6Grad", "relu6_bwd_", 0, 1)
//     A node of the unary or binary node builder is one KVU_UNARY_OP_CLASS /
//     KVU_BINARY_OP_CLASS line; a node with attributes is a SimpleOpKernel subclass whose
//     NodeParams stores its record; a formula is an ArithmEngine subclass with BuildFormula.
//     A kernel outside these families calls AddElementwiseNode, or BeginSingleOutput (output
//     allocation and the empty-tensor shortcut) and FoldToMaxRank (rank folding) before its
//     own nodes.
//  3. The registration: one line in the kernel's file.
//       KVU_MATH_OP_TYPES("Relu6Grad", Relu6GradOp, kFloatTypes);   // math block op
//     or a one-line KaveroOpRegistrar row in its unit (kvu_registration.h). A math block op
//     that was pending leaves kPendingMathOps (math/kvu_math_kernels.cc) in the same change;
//     Build checks the tables against each other.
//  4. The test: one row in the case table of a KVU-vs-CPU op test, e.g. in
//     tests/python/test_math_unary.py:
//       ("Relu6Grad", lambda a, b: tf.raw_ops.Relu6Grad(gradients=b, features=a * 7)),
//
// Failures follow KaveroKernel's convention: the helpers fail the op context (allocation in the
// OP_REQUIRES_OK form, graph errors as FAILED_PRECONDITION "<message> <status>") and return
// false; the caller returns at once.
#ifndef KAVERO_DEVICE_KERNELS_KVU_KERNEL_FAMILY_H_
#define KAVERO_DEVICE_KERNELS_KVU_KERNEL_FAMILY_H_

#include <cstdint>
#include <string>
#include <vector>

#include "corvane_helpers/tensor.h"
#include "kavero_device/kernels/kvu_base_kernels.h"
#include "kavero_device/kernels/kvu_kavero_kernel.h"
#include "tensorflow/core/framework/op_kernel.h"
#include "tensorflow/core/framework/tensor_shape.h"

namespace tensorflow_kvu {

// The output side of a one-output kernel whose output shape is known before it adds nodes.
struct SingleOutput {
  corvane_helpers::tensor* output = nullptr;  // runtime tensor of TensorFlow output 0
  corvane_helpers::tensor* target = nullptr;  // what the node writes: output or a folded view
};

// The shared prologue of a one-output kernel. An output of `shape` without elements is set
// from one of `empty_from` (forwarded when TensorFlow can) and the kernel is done; otherwise
// TensorFlow output 0 of `shape` is allocated and its runtime tensor created. Returns false
// when the kernel has nothing more to do (empty output set, or ctx failed).
bool BeginSingleOutput(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                       KvuTensorRefs& outputs, const std::vector<int>& output_indices,
                       const tensorflow::TensorShape& shape, const std::vector<int>& empty_from,
                       SingleOutput* out);

// The empty shortcut alone, for kernels whose nodes create their own output tensor: an output
// of `shape` without elements is set from one of `empty_from` and true returned (the kernel is
// done, ctx may have failed); false when the output has elements.
bool EndWithEmptyOutput(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                        KvuTensorRefs& outputs, const tensorflow::TensorShape& shape,
                        const std::vector<int>& empty_from);

// An output without elements that no node produces and no input can stand for: TensorFlow
// output 0 of `shape` is allocated and a placeholder is appended to `outputs` in its place.
void SetPlaceholderOutput(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                          KvuTensorRefs& outputs, const std::vector<int>& output_indices,
                          const tensorflow::TensorShape& shape);

// Outputs that no node produces because the kernel set them on the host (shapes, sizes,
// handles, host constants): `outputs` becomes `count` placeholders. They are handed out after a
// failure too; the cluster compiler reads the op's status.
void SetHostComputedOutputs(KaveroKernel& kernel, KvuTensorRefs& outputs, int count);

// TensorFlow output `i` becomes input `i` itself; a reference input stays a reference.
void ForwardInputToOutput(tensorflow::OpKernelContext* ctx, int i);

// Allocates TensorFlow output 0 of `shape` and creates its runtime tensor (no empty shortcut);
// null when ctx failed.
corvane_helpers::tensor* AllocateSingleOutput(KaveroKernel& kernel,
                                              tensorflow::OpKernelContext* ctx,
                                              const std::vector<int>& output_indices,
                                              const tensorflow::TensorShape& shape);

// Allocates TensorFlow outputs 0..shapes.size()-1 and creates their runtime tensors, for
// kernels of several outputs (no empty shortcut: callers decide). False when ctx failed.
bool BeginOutputs(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                  const std::vector<int>& output_indices,
                  const std::vector<tensorflow::TensorShape>& shapes,
                  std::vector<corvane_helpers::tensor*>* out);

// For nodes that handle at most `max_rank` dimensions: when `shape` has more, reshapes each of
// `inputs` (all of `shape`) and out->target to `shape` with its trailing dimensions folded
// into one (FoldTrailingDims). False when ctx failed.
bool FoldToMaxRank(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                   const tensorflow::TensorShape& shape, int max_rank,
                   std::vector<corvane_helpers::tensor*>& inputs, SingleOutput* out);

// TensorFlow's checks of the gradient kernels that take two inputs of one size, whose CPU
// kernels do not broadcast: INVALID_ARGUMENT in the CPU kernels' words. The activation
// gradients (gradients, features) need the same shape; the (y, dy) gradients of the unary
// functions only the same element count. False when ctx failed.
bool RequireSameShapeInputs(const tensorflow::OpKernel& kernel, tensorflow::OpKernelContext* ctx,
                            int a, int b);
bool RequireSameElementCount(tensorflow::OpKernelContext* ctx, int a, int b);

// Hands the output back: `outputs` becomes {*out.output}.
void FinishSingleOutput(const SingleOutput& out, KvuTensorRefs& outputs);

// Adds node "<stem><type suffix of inputs[0]>" from `inputs` to `outputs` with the parameter
// record `params` of `params_size` bytes (null: none; it must live in the build context's
// parameter store, StoreParams). A type without a suffix has no node: the op fails instead of
// naming a node that does not exist. False when ctx failed.
bool AddNamedNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                  corvane_helpers::graph& graph, const std::string& stem,
                  const std::vector<corvane_helpers::tensor*>& inputs,
                  const std::vector<corvane_helpers::tensor*>& outputs, const void* params,
                  uint32_t params_size);

// One node of an elementwise-shaped kernel, the output shaped like input 0.
struct ElementwiseNode {
  std::string stem;              // node name before the type suffix
  std::vector<int> inputs;       // kernel inputs that feed the node, in node order
  const void* params = nullptr;  // parameter record in the build context's store, or null
  uint32_t params_size = 0;
  int max_rank = 8;  // higher ranks are folded
  // An input of another shape but as many elements is read in the output's shape, as
  // TensorFlow's unary gradients read (y, dy): flat, elementwise.
  bool flat_inputs = false;
};

// The whole body of a one-node elementwise kernel: prologue (empty shortcut from every input,
// output allocation), input checks, rank folding, the node, the output handed back.
void AddElementwiseNode(KaveroKernel& kernel, tensorflow::OpKernelContext* ctx,
                        corvane_helpers::graph& graph, KvuTensorRefs& outputs,
                        const std::vector<int>& output_indices, const ElementwiseNode& node);

// The values of `t`, an int32 or int64 vector or scalar read on the host (a host-memory input
// holding axes, a shape or sizes), as int64; INVALID_ARGUMENT naming `name` for another type or
// rank.
tensorflow::Status HostIndexValues(const tensorflow::Tensor& t, const char* name,
                                   std::vector<int64_t>* values);

}  // namespace tensorflow_kvu

// ---- family lines: one class per op (TensorFlow knows each registered kernel by its class's
// type-information name, so ops need distinct classes, not one class with a name) -----------

// A node of the unary node builder: KVU_UNARY_OP_CLASS(ExpOp, "Exp", EXP)
#define KVU_UNARY_OP_CLASS(Class, Name, Type)                                           \
  class Class : public UnaryOp {                                                        \
   public:                                                                              \
    explicit Class(tensorflow::OpKernelConstruction* c)                                 \
        : UnaryOp(c, Name, corvane_helpers::graph_builder::unary_node_builder::Type) {} \
  };

// A node of the binary node builder: KVU_BINARY_OP_CLASS(AddOp, "Add", op_type::ADD);
#define KVU_BINARY_OP_CLASS(Class, Name, Type)                                       \
  class Class : public BinaryOp {                                                    \
   public:                                                                           \
    explicit Class(tensorflow::OpKernelConstruction* c) : BinaryOp(c, Name, Type) {} \
  }

// One named node "<Stem><type suffix>" fed by the listed inputs in node order:
// KVU_SIMPLE_OP_CLASS(Relu6GradOp, "Relu6Grad", "relu6_bwd_", 0, 1)
#define KVU_SIMPLE_OP_CLASS(Class, Name, Stem, ...)                            \
  class Class : public SimpleOpKernel {                                        \
   public:                                                                     \
    explicit Class(tensorflow::OpKernelConstruction* c) : SimpleOpKernel(c) {} \
    std::string KernelNamePrefix() const override { return Stem; }             \
    std::string OpName() const override { return Name; }                       \
    std::vector<int> InputIndices() const override { return {__VA_ARGS__}; }   \
  };

#endif  // KAVERO_DEVICE_KERNELS_KVU_KERNEL_FAMILY_H_
