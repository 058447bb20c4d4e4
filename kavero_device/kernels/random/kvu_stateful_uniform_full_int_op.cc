/*
 * Draws 32-bit integers by chaining graph nodes on the device: a high half from the state, a state
 * + 1 tensor, a low half from that, their combination, a cast if the output is uint32, and a copy
 * into the output. The node id is handed along the chain, since the caller orders its own state
 * update by the id left at the end. A failing step puts its error in the op context and ends the
 * build there. The registrar at the end offers the kernel for the two 32-bit types.
 */
#include "kavero_device/kernels/random/kvu_stateful_uniform_full_int_op.h"

#include <string>

#include "corvane_helpers/cast_node_builder.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/random/kvu_random_helpers.h"
#include "kavero_device/kernels/random/random_seed.h"

namespace tensorflow_kvu {

using corvane_helpers::tensor;

void StatefulUniformFullIntOp::AddStatefulNodeToCorvaneGraph(
    tensorflow::OpKernelContext* ctx, corvane_helpers::graph& graph, KvuTensorRefs& outputs,
    corvane_helpers::graph_builder::graph_build_context& crv, uint64_t* node_id,
    const tensor& state, tensor& output, const tensor&) {
  namespace cst = corvane_helpers::graph_builder::cast_node_builder;
  // Every build starts from the same seed state: the draws differ only through the state.
  RandomSeed seed_state;
  seed_state.InitRandomSeed(1, 2);
  tensor& state_in = const_cast<tensor&>(state);
  const tensor::shape_t& shape = output.shape().max;
  tensor* high = nullptr;
  // The high half: a whole number from 0 to 65535, held as int32.
  if (FailOnGraphError(ctx, RandomHelpers::AddRandFloorCastToInt(crv, graph, 0.f, 65536.f, high,
                                                                 state_in, seed_state, shape,
                                                                 node_id))) {
    return;
  }
  // A separate tensor, so that the variable itself is left alone here; its new value is written by
  // the node the base class adds.
  corvane_helpers::tensor_builder_base second_desc(state.shape().max, crvDataTypeInt32);
  auto second = crv.create_tensor(second_desc);
  OP_REQUIRES(ctx, second.ok(), GraphErrorStatus(second.error()));
  // With a state of 41 the second draw is seeded with 42. The id of the first draw is passed in,
  // and the next call replaces it with that of the second draw.
  if (FailOnGraphError(ctx, RandomHelpers::SeedResourceUpdate(state, second->get(), graph, crv,
                                                              *node_id))) {
    return;
  }
  tensor* low = nullptr;
  if (FailOnGraphError(ctx, RandomHelpers::AddRandFloorCastToInt(crv, graph, 0.f, 65536.f, low,
                                                                 second->get(), seed_state, shape,
                                                                 node_id))) {
    return;
  }
  corvane_helpers::tensor_builder_base combined_desc(shape, crvDataTypeInt32);
  auto combined = crv.create_tensor(combined_desc);
  OP_REQUIRES(ctx, combined.ok(), GraphErrorStatus(combined.error()));
  // The product may leave the int32 range and wraps. High 40000 and low 5 give 2621440005, which
  // as int32 is -1673527291: the bits of high stay on top and those of low below.
  if (FailOnGraphError(ctx, RandomHelpers::MultByConstAndAdd(crv, graph, *high, 65536, *low,
                                                             combined->get()))) {
    return;
  }
  tensor* source = &combined->get();
  // The combination is int32, so only a uint32 output needs the cast; int32 goes straight to the
  // copy.
  if (dtype_ == tensorflow::DT_UINT32) {
    auto cast = cst::add_cast_ops(graph, crv, cst::CastTypes(cst::I32, cst::U32), cst::INPUTS,
                                  combined->get(), false, {}, ~0u, absl::nullopt);
    OP_REQUIRES(ctx, cast.ok(), GraphErrorStatus(cast.error()));
    source = &cast->get();
  }
  // The value sits in a tensor made in this method, while the op's result must land in the output
  // the base allocated, hence the copy.
  if (FailOnGraphError(ctx, graph.add_node({source->get_handle()}, {output.get_handle()}, nullptr,
                                           0, std::string("identity"), nullptr))) {
    return;
  }
  outputs.clear();
  outputs.push_back(output);
}

namespace {

using registration::Variant;

void RegisterStatefulUniformFullInt(KaveroOpRegistrar& r) {
  // One variant for each type; a 64-bit dtype finds no kernel here.
  for (tensorflow::DataType t : {tensorflow::DT_INT32, tensorflow::DT_UINT32}) {
    Variant<StatefulUniformFullIntOp>(r, [&](tensorflow::KernelDefBuilder& b) {
      b.HostMemory("resource").HostMemory("algorithm").HostMemory("shape").TypeConstraint("dtype",
                                                                                          t);
    });
  }
  r.register_in_marker = false;
}

KaveroOpRegistrar stateful_uniform_full_int("StatefulUniformFullInt", NoBf16Conversion{},
                                            &RegisterStatefulUniformFullInt);

}  // namespace
}  // namespace tensorflow_kvu
