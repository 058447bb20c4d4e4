#include "fused_chunks.h"

#include <algorithm>

#include "gemm_core.h"
#include "parallel_walk.h"

namespace kvusim {
namespace kernels {

void RunChunkNodes(const std::vector<ChunkNode>& nodes, const std::vector<ChunkOperand>& operands,
                   uint64_t count) {
  if (count == 0 || nodes.empty()) return;
  // Scratch slot of every chain-internal operand.
  std::vector<uint32_t> slot(operands.size(), 0);
  uint32_t internal = 0;
  size_t max_inputs = 0, max_outputs = 0;
  for (size_t k = 0; k < operands.size(); ++k) {
    if (operands[k].data == nullptr) slot[k] = internal++;
  }
  for (const ChunkNode& node : nodes) {
    max_inputs = std::max(max_inputs, node.inputs.size());
    max_outputs = std::max(max_outputs, node.outputs.size());
  }
  const uint64_t blocks = (count + kFusedBlockElements - 1) / kFusedBlockElements;
  // Scratch elements per chain-internal operand: a small chain (fewer elements than a block)
  // needs only its own count, not a whole block, which would cost a few hundred kilobytes
  // zeroed at every launch.
  const uint64_t stride = std::min(count, kFusedBlockElements);
  auto run = [&](uint64_t first_block, uint64_t last_block) {
    // uint64_t storage: every block of scratch is aligned for any element type.
    std::vector<uint64_t> scratch(internal * stride);
    std::vector<const void*> in(max_inputs);
    std::vector<void*> out(max_outputs);
    auto at = [&](uint32_t k, uint64_t first) -> uint8_t* {
      const ChunkOperand& op = operands[k];
      if (op.data == nullptr) return reinterpret_cast<uint8_t*>(&scratch[slot[k] * stride]);
      return op.moves ? op.data + first * op.element_size : op.data;
    };
    for (uint64_t b = first_block; b < last_block; ++b) {
      const uint64_t first = b * kFusedBlockElements;
      const uint64_t n = std::min(kFusedBlockElements, count - first);
      for (const ChunkNode& node : nodes) {
        for (size_t i = 0; i < node.inputs.size(); ++i) in[i] = at(node.inputs[i], first);
        for (size_t i = 0; i < node.outputs.size(); ++i) out[i] = at(node.outputs[i], first);
        node.fn(in.data(), out.data(), first, n);
      }
    }
  };
  if (count < kParallelWalkElements) {
    run(0, blocks);
    return;
  }
  ParallelFor(blocks, kElementCost * kFusedBlockElements * nodes.size(), run);
}

}  // namespace kernels
}  // namespace kvusim
