// Fused elementwise groups: runs of consecutive elementwise nodes (in execution order) whose
// outputs share one shape, and whose inputs have that shape or one element. A launch runs such
// a group block by block (kernels/fused_chunks.h): one pass over memory for the whole run, and
// tensors that live only inside the group never reach memory. One-element elementwise nodes
// between them (the scalar arithmetic of optimizer formulas) run once before the blocks when
// no node before them in the group touches what they write.
//
// Groups are planned when a recipe is compiled (so a recipe read back from a file gets them
// again); each launch checks what only it knows (current shapes, record-bound tensors, where
// the tensors lie in memory) and runs the group's nodes one by one when blocks would not give
// the same bytes. KVUSIM_FUSE_ELEMENTWISE=0 turns the block runs off.
//
// A group whose block nodes are one of the chains of kernels/known_chains.h (Adam's update) runs
// that chain's own loop instead of the blocks: one pass, each element through the whole chain.
#ifndef PLATFORM_RUNTIME_FUSED_GROUPS_H_
#define PLATFORM_RUNTIME_FUSED_GROUPS_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "kernels/known_chains.h"
#include "kernels/node_kernel.h"

namespace kvusim {

using kernels::Shape;
struct RecipeNode;
struct RecipeTensor;
class Recipe;

struct FusedGroup {
  uint32_t first = 0;  // execution positions [first, end)
  uint32_t end = 0;
  std::vector<int32_t> tensors;  // operand slots: every tensor the nodes touch
  // Per slot: written first and touched only by the group's nodes, outside every section, no
  // constant: needs no memory of its own unless a launch record binds it.
  std::vector<bool> internal;
  std::vector<std::vector<uint32_t>> inputs;  // per node: its input slots
  std::vector<std::vector<uint32_t>> outputs;
  std::vector<bool> hoisted;  // per node: a one-element node run once, before the blocks
  // The block nodes as a known chain (operand slots), when they are one: chain -1 otherwise.
  kernels::KnownChainMatch known_chain;
};

// The groups of a compiled recipe's nodes (execution order), each of two nodes or more; no
// group holds a position `excluded` marks.
std::vector<FusedGroup> PlanFusedGroups(const std::vector<RecipeNode>& nodes,
                                        const std::vector<RecipeTensor>& tensors,
                                        const std::vector<bool>* excluded = nullptr);

// What a launch knows of one tensor.
struct FusedTensorView {
  uint8_t* data = nullptr;  // host view; null when unbound
  uint64_t capacity = 0;
  const Shape* shape = nullptr;  // current shape
  bool record_bound = false;
};

// Runs `group` of `recipe` block by block over the launch's tensors. Returns false, having
// computed nothing, when this launch cannot run it so (its nodes then run one by one, which
// also reports any failure by node).
bool RunFusedGroup(const Recipe& recipe, const FusedGroup& group,
                   const std::function<FusedTensorView(int32_t tensor)>& view);

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_FUSED_GROUPS_H_
