// Workspace planning: where in a recipe's workspace each buffer lies, given when it is live.
//
// A buffer holds workspace from the first node that touches it to the last one (positions in
// the recipe's execution order, both ends included: a node may read its inputs after it wrote
// its outputs, so a node's inputs and outputs are all live at that node). Buffers whose lives
// do not overlap may share bytes. Offsets are chosen as a heap simulation would: the largest
// buffers first (longer lives first among equals), each into the tightest gap that the buffers
// already placed and live at the same time leave, else above them all. The result is at least
// the peak of live bytes and, for the graphs a training step makes, close to it.
//
// The compiler makes the buffers (compiler.cc: tensors and storage units, a node's output
// merged into a dying input where the node works in place) and keeps the old layout's figure,
// every buffer in a slot of its own, for comparison.
#ifndef PLATFORM_RUNTIME_WORKSPACE_PLAN_H_
#define PLATFORM_RUNTIME_WORKSPACE_PLAN_H_

#include <cstdint>
#include <vector>

namespace kvusim {

struct WorkspaceBuffer {
  uint64_t bytes = 0;
  uint32_t first = 0;  // execution positions, inclusive
  uint32_t last = 0;
};

struct WorkspacePlan {
  std::vector<uint64_t> offsets;  // per buffer, each a multiple of the alignment
  uint64_t size = 0;              // end of the highest buffer
  uint64_t peak_live = 0;         // largest sum of (aligned) bytes live at one position
  bool too_large = false;         // some figure passed `max_bytes`
};

// Places `buffers` at offsets that are multiples of `alignment`; buffers live at one position
// never overlap. Figures above `max_bytes` set `too_large` (the offsets are then meaningless).
WorkspacePlan PlanWorkspace(const std::vector<WorkspaceBuffer>& buffers, uint64_t alignment,
                            uint64_t max_bytes);

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_WORKSPACE_PLAN_H_
