#include "fused_groups.h"

#include <algorithm>

#include "kernels/fused_chunks.h"
#include "kernels/thread_owned.h"
#include "recipe.h"

namespace kvusim {
namespace {

bool DataOperand(const RecipeTensor& t) {
  return t.HasData() && t.type != DEVICE_SHAPE_TENSOR && t.type != HOST_TO_DEVICE_TENSOR;
}

kernels::TensorArg Describe(const RecipeTensor& t, const Shape& shape, uint8_t* data,
                            uint64_t capacity) {
  kernels::TensorArg arg;
  arg.present = true;
  arg.type = t.data_type;
  arg.kind = t.type;
  arg.shape = shape;
  arg.data = data;
  arg.capacity = capacity;
  return arg;
}

enum class Fit { kNone, kBlocks, kOneElement };

// Whether a node runs in blocks (then `shape` is its outputs' maximum shape), is a one-element
// elementwise node, or neither.
Fit FitOf(const RecipeNode& node, const std::vector<RecipeTensor>& tensors, Shape* shape) {
  if (!node.kernel.def->prepare_chunks || node.outputs.empty()) return Fit::kNone;
  const Shape& g = tensors[node.outputs[0]].max_shape;
  std::vector<kernels::TensorArg> in, out;
  for (int32_t t : node.outputs) {
    if (!DataOperand(tensors[t]) || !tensors[t].max_shape.SameDims(g)) return Fit::kNone;
    out.push_back(Describe(tensors[t], tensors[t].max_shape, nullptr, 0));
  }
  for (int32_t t : node.inputs) {
    if (t < 0 || !DataOperand(tensors[t])) return Fit::kNone;
    const Shape& s = tensors[t].max_shape;
    if (!s.SameDims(g) && s.NumElements() != 1) return Fit::kNone;
    in.push_back(Describe(tensors[t], s, nullptr, 0));
  }
  // The kernel itself says whether it takes these types and this record in blocks.
  kernels::NodeCall call = MakeNodeCall(node, &in, &out);
  kernels::ChunkFn fn;
  if (!node.kernel.def->prepare_chunks(call, &fn).ok()) return Fit::kNone;
  *shape = g;
  return g.NumElements() == 1 ? Fit::kOneElement : Fit::kBlocks;
}

// Marks `group` with the known chain its block nodes form, when the chain's inner values all
// live only inside the group and the values it hands on all have memory of their own.
void MatchChain(FusedGroup* group, const std::vector<RecipeNode>& nodes) {
  std::vector<kernels::ChainNodeView> views;
  for (uint32_t pos = group->first; pos < group->end; ++pos) {
    const uint32_t i = pos - group->first;
    if (group->hoisted[i]) continue;
    views.push_back({&nodes[pos].guid, &group->inputs[i], &group->outputs[i]});
  }
  kernels::KnownChainMatch match = kernels::MatchKnownChain(views);
  if (match.chain < 0) return;
  for (uint32_t k : match.inner) {
    if (!group->internal[k]) return;
  }
  for (uint32_t k : match.outputs) {
    if (group->internal[k]) return;
  }
  group->known_chain = std::move(match);
}

FusedGroup MakeGroup(const std::vector<RecipeNode>& nodes, const std::vector<RecipeTensor>& tensors,
                     uint32_t first, uint32_t end, const std::vector<bool>& hoisted,
                     const std::vector<uint32_t>& first_touch,
                     const std::vector<uint32_t>& last_touch) {
  FusedGroup group;
  group.first = first;
  group.end = end;
  group.hoisted = hoisted;
  std::vector<int32_t> slot_of(tensors.size(), -1);
  auto slot = [&](int32_t t) {
    if (slot_of[t] < 0) {
      slot_of[t] = static_cast<int32_t>(group.tensors.size());
      group.tensors.push_back(t);
    }
    return static_cast<uint32_t>(slot_of[t]);
  };
  for (uint32_t pos = first; pos < end; ++pos) {
    std::vector<uint32_t> in, out;
    for (int32_t t : nodes[pos].inputs) in.push_back(slot(t));
    for (int32_t t : nodes[pos].outputs) out.push_back(slot(t));
    group.inputs.push_back(std::move(in));
    group.outputs.push_back(std::move(out));
  }
  for (int32_t t : group.tensors) {
    const RecipeTensor& tensor = tensors[t];
    bool internal = tensor.unit < 0 && !tensor.external && tensor.host_data == nullptr &&
                    first_touch[t] >= first && last_touch[t] < end;
    if (internal) {
      // Its first toucher must be a block node that writes it without reading it: else it
      // reads memory, or it is a one-element value every block reads.
      const RecipeNode& writer = nodes[first_touch[t]];
      internal = !hoisted[first_touch[t] - first] &&
                 std::find(writer.inputs.begin(), writer.inputs.end(), t) == writer.inputs.end();
    }
    group.internal.push_back(internal);
  }
  MatchChain(&group, nodes);
  return group;
}

bool Overlap(const uint8_t* a, uint64_t a_bytes, const uint8_t* b, uint64_t b_bytes) {
  return a_bytes > 0 && b_bytes > 0 && a < b + b_bytes && b < a + a_bytes;
}

// Whether this launch can run the group's known chain: its inner values need no memory (no
// record binds one), every operand is of the chain's width, and what walks and what is one
// element is what the chain expects.
bool RunsAsKnownChain(const FusedGroup& group, const std::vector<kernels::ChunkOperand>& operands,
                      uint64_t count) {
  const kernels::KnownChainMatch& chain = group.known_chain;
  if (chain.chain < 0) return false;
  for (uint32_t k : chain.inner) {
    if (operands[k].data != nullptr) return false;
  }
  auto fits = [&](uint32_t k, bool scalar) {
    const kernels::ChunkOperand& op = operands[k];
    if (op.data == nullptr || op.element_size != kernels::kKnownChainElementSize) return false;
    return scalar ? !op.moves || count == 1 : op.moves;
  };
  for (size_t j = 0; j < chain.inputs.size(); ++j) {
    if (!fits(chain.inputs[j], kernels::KnownChainInputIsScalar(chain.chain, j))) return false;
  }
  for (uint32_t k : chain.outputs) {
    if (!fits(k, false)) return false;
  }
  return true;
}

}  // namespace

std::vector<FusedGroup> PlanFusedGroups(const std::vector<RecipeNode>& nodes,
                                        const std::vector<RecipeTensor>& tensors,
                                        const std::vector<bool>* excluded) {
  const uint32_t none = ~0u;
  std::vector<uint32_t> first_touch(tensors.size(), none), last_touch(tensors.size(), 0);
  for (uint32_t pos = 0; pos < nodes.size(); ++pos) {
    auto touch = [&](int32_t t) {
      if (t < 0) return;
      if (first_touch[t] == none) first_touch[t] = pos;
      last_touch[t] = pos;
    };
    for (int32_t t : nodes[pos].inputs) touch(t);
    for (int32_t t : nodes[pos].outputs) touch(t);
  }
  std::vector<FusedGroup> groups;
  uint32_t start = 0;
  Shape group_shape;
  bool open = false;
  std::vector<bool> hoisted;  // per node of the open group
  // Tensors the open group's block nodes read or write: a one-element node may run before
  // them only when it writes none of these.
  std::vector<bool> touched_by_blocks(tensors.size(), false);
  // Tensors the open group's one-element nodes read: running them again (when the group falls
  // back to single nodes) must find these as they were.
  std::vector<bool> read_by_hoisted(tensors.size(), false);
  auto close = [&]() {
    const uint32_t consumed = static_cast<uint32_t>(hoisted.size());
    // One-element nodes after the last block node stay outside: nothing gains from moving them.
    while (!hoisted.empty() && hoisted.back()) hoisted.pop_back();
    const uint32_t end = start + static_cast<uint32_t>(hoisted.size());
    const auto blocks = std::count(hoisted.begin(), hoisted.end(), false);
    if (open && blocks >= 2) {
      groups.push_back(MakeGroup(nodes, tensors, start, end, hoisted, first_touch, last_touch));
    }
    for (uint32_t pos = start; open && pos < start + consumed; ++pos) {
      for (int32_t t : nodes[pos].inputs) touched_by_blocks[t] = read_by_hoisted[t] = false;
      for (int32_t t : nodes[pos].outputs) touched_by_blocks[t] = false;
    }
    open = false;
    hoisted.clear();
    return end;
  };
  for (uint32_t pos = 0; pos < nodes.size(); ++pos) {
    const RecipeNode& node = nodes[pos];
    Shape shape;
    const Fit fit =
        excluded != nullptr && (*excluded)[pos] ? Fit::kNone : FitOf(node, tensors, &shape);
    bool joins = open && fit == Fit::kBlocks && shape.SameDims(group_shape);
    bool hoist = false;
    if (open && fit == Fit::kOneElement) {
      hoist = true;
      for (int32_t t : node.outputs) {
        hoist = hoist && !touched_by_blocks[t] && !read_by_hoisted[t] &&
                std::find(node.inputs.begin(), node.inputs.end(), t) == node.inputs.end();
      }
      if (hoist) {
        for (int32_t t : node.inputs) read_by_hoisted[t] = true;
      }
    }
    if (joins || hoist) {
      hoisted.push_back(hoist);
      if (joins) {
        for (int32_t t : node.inputs) touched_by_blocks[t] = true;
        for (int32_t t : node.outputs) touched_by_blocks[t] = true;
      }
      continue;
    }
    if (open) {
      pos = close();  // resume right after the group's last block node
      --pos;
      continue;
    }
    if (fit == Fit::kBlocks) {
      open = true;
      start = pos;
      group_shape = shape;
      hoisted.assign(1, false);
      for (int32_t t : node.inputs) touched_by_blocks[t] = true;
      for (int32_t t : node.outputs) touched_by_blocks[t] = true;
    }
  }
  close();
  return groups;
}

namespace {

// The lists of one fused run.
struct FusedRunLists {
  std::vector<FusedTensorView> views;
  std::vector<kernels::ChunkOperand> operands;
  std::vector<bool> written, written_once;
  std::vector<kernels::ChunkNode> chunk_nodes;
  std::vector<uint32_t> once;
  std::vector<std::vector<kernels::TensorArg>> once_in, once_out;
  std::vector<kernels::TensorArg> in, out;
};

}  // namespace

bool RunFusedGroup(const Recipe& recipe, const FusedGroup& group,
                   const std::function<FusedTensorView(int32_t tensor)>& view) {
  const std::vector<RecipeTensor>& tensors = recipe.tensors();
  const std::vector<RecipeNode>& nodes = recipe.nodes();
  const size_t slots = group.tensors.size();
  // The lists reuse this thread's storage from its last fused run.
  static ThreadOwned<FusedRunLists>& thread_lists = *new ThreadOwned<FusedRunLists>;
  thread_local bool thread_lists_lent = false;
  Borrowed<FusedRunLists> lists(thread_lists, thread_lists_lent);
  std::vector<FusedTensorView>& views = lists->views;
  views.resize(slots);
  for (size_t k = 0; k < slots; ++k) views[k] = view(group.tensors[k]);
  // The shape every block node's output has now (the group starts with a block node).
  const Shape g = *views[group.outputs[0][0]].shape;
  const uint64_t count = g.NumElements();

  std::vector<kernels::ChunkOperand>& operands = lists->operands;
  operands.assign(slots, kernels::ChunkOperand());
  std::vector<bool>& written = lists->written;
  std::vector<bool>& written_once = lists->written_once;
  written.assign(slots, false);
  written_once.assign(slots, false);
  for (size_t i = 0; i < group.outputs.size(); ++i) {
    for (uint32_t k : group.outputs[i]) (group.hoisted[i] ? written_once : written)[k] = true;
  }
  for (size_t k = 0; k < slots; ++k) {
    const RecipeTensor& t = tensors[group.tensors[k]];
    const Shape& shape = *views[k].shape;
    kernels::ChunkOperand& op = operands[k];
    op.element_size = kernels::ElementSize(t.data_type);
    op.moves = shape.SameDims(g);
    if (!op.moves && (written[k] || shape.NumElements() != 1)) return false;
    if (op.element_size == 0 || op.element_size > 8) return false;
    if (group.internal[k] && !views[k].record_bound) continue;  // block scratch
    const uint64_t bytes = shape.NumElements() * op.element_size;
    if (views[k].data == nullptr || views[k].capacity < bytes) return false;
    op.data = views[k].data;
  }
  // Blocks give the bytes of node-by-node runs when every element depends only on the same
  // element of each operand: tensors that share memory must then be the very same elements
  // (same start and width), and no broadcast operand may share memory with a written one.
  // What the one-element nodes write shares memory with nothing else of the group, so that
  // running them first changes nothing the block nodes before them read.
  for (size_t i = 0; i < slots; ++i) {
    const kernels::ChunkOperand& a = operands[i];
    if (a.data == nullptr) continue;
    const uint64_t a_bytes = views[i].shape->NumElements() * a.element_size;
    for (size_t j = i + 1; j < slots; ++j) {
      const kernels::ChunkOperand& b = operands[j];
      if (b.data == nullptr) continue;
      const uint64_t b_bytes = views[j].shape->NumElements() * b.element_size;
      if (!Overlap(a.data, a_bytes, b.data, b_bytes)) continue;
      if (written_once[i] || written_once[j]) return false;
      if (!(written[i] || written[j])) continue;
      if (!(a.moves && b.moves && a.data == b.data && a.element_size == b.element_size)) {
        return false;
      }
    }
  }

  const bool as_chain = RunsAsKnownChain(group, operands, count);
  std::vector<kernels::ChunkNode>& chunk_nodes = lists->chunk_nodes;
  chunk_nodes.clear();
  std::vector<uint32_t>& once = lists->once;  // positions of the one-element nodes
  once.clear();
  std::vector<std::vector<kernels::TensorArg>>& once_in = lists->once_in;
  std::vector<std::vector<kernels::TensorArg>>& once_out = lists->once_out;
  once_in.clear();
  once_out.clear();
  std::vector<kernels::TensorArg>& in = lists->in;
  std::vector<kernels::TensorArg>& out = lists->out;
  for (uint32_t pos = group.first; pos < group.end; ++pos) {
    const RecipeNode& node = nodes[pos];
    const uint32_t i = pos - group.first;
    in.clear();
    out.clear();
    for (uint32_t k : group.inputs[i]) {
      in.push_back(Describe(tensors[group.tensors[k]], *views[k].shape, operands[k].data,
                            views[k].capacity));
    }
    for (uint32_t k : group.outputs[i]) {
      out.push_back(Describe(tensors[group.tensors[k]], *views[k].shape, operands[k].data,
                             views[k].capacity));
    }
    if (group.hoisted[i]) {
      once.push_back(pos);
      once_in.push_back(in);
      once_out.push_back(out);
      continue;
    }
    if (as_chain) continue;
    kernels::NodeCall call = MakeNodeCall(node, &in, &out);
    chunk_nodes.emplace_back();
    if (!node.kernel.def->prepare_chunks(call, &chunk_nodes.back().fn).ok()) return false;
    chunk_nodes.back().inputs = &group.inputs[i];
    chunk_nodes.back().outputs = &group.outputs[i];
  }
  // A one-element node that fails leaves the group to run node by node, which reports it; its
  // outputs feed nothing it or an earlier one read, so running them again gives the same.
  for (size_t j = 0; j < once.size(); ++j) {
    kernels::NodeCall call = MakeNodeCall(nodes[once[j]], &once_in[j], &once_out[j]);
    if (!kernels::ExecuteNode(nodes[once[j]].kernel, call).ok()) return false;
  }
  if (as_chain) {
    const kernels::KnownChainMatch& chain = group.known_chain;
    std::vector<const void*> chain_in;
    std::vector<void*> chain_out;
    for (uint32_t k : chain.inputs) chain_in.push_back(operands[k].data);
    for (uint32_t k : chain.outputs) chain_out.push_back(operands[k].data);
    kernels::RunKnownChain(chain.chain, chain_in.data(), chain_out.data(), count);
    return true;
  }
  kernels::RunChunkNodes(chunk_nodes, operands, count);
  return true;
}

}  // namespace kvusim
