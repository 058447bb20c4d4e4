// The block loop behind fused elementwise chains: every node of a chain runs over one block of
// elements before the next block starts, so a chain of N nodes makes one pass over memory
// instead of N, and tensors that live only inside the chain need a block of scratch instead of
// a buffer of their own. Blocks are split over the worker pool.
//
// Each node computes its elements with its own chunk function (KernelDef::prepare_chunks),
// which runs the node's own row loop: results are those of the nodes run one after the other.
#ifndef PLATFORM_RUNTIME_KERNELS_FUSED_CHUNKS_H_
#define PLATFORM_RUNTIME_KERNELS_FUSED_CHUNKS_H_

#include <cstdint>
#include <vector>

#include "node_kernel.h"

namespace kvusim {
namespace kernels {

// Elements per block: a chain's blocks (a few tensors of 4096 elements) stay in a core's cache.
constexpr uint64_t kFusedBlockElements = uint64_t{1} << 12;

// One tensor of a chain.
struct ChunkOperand {
  // Element 0 of the tensor; null for a tensor that lives only inside the chain (block scratch).
  uint8_t* data = nullptr;
  uint32_t element_size = 0;  // at most 8
  bool moves = true;          // false: one element, broadcast to every position
};

// One node of a chain, in execution order: its chunk function over operand slots.
struct ChunkNode {
  ChunkFn fn;
  // Slots of its operands; the lists belong to the caller and outlive the run.
  const std::vector<uint32_t>* inputs = nullptr;
  const std::vector<uint32_t>* outputs = nullptr;
};

// Runs `nodes` over elements [0, count) block by block.
void RunChunkNodes(const std::vector<ChunkNode>& nodes, const std::vector<ChunkOperand>& operands,
                   uint64_t count);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_FUSED_CHUNKS_H_
