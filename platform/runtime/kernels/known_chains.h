// Hand-fused loops for chains of elementwise nodes that optimizer formulas build on every step.
//
// Run block by block (fused_chunks.h), a chain of N nodes still makes N passes over each block:
// every node loads its operands from the block scratch and stores its result there, and the
// reads of memory gather in the few nodes that take the chain's inputs. For a chain listed here
// the runtime instead runs one loop that takes each element through the whole chain in
// registers, so every input is read once and every output written once, in one pass.
//
// Each loop computes exactly its nodes' operations, in the nodes' order and on the nodes'
// operands in their order, every result rounded to float32 as the node rounds it (the file is
// built without multiply-add contraction and without fast-math), so it gives the bytes of the
// nodes run one by one. The chains are matched on the nodes' guids and wiring; anything else
// runs as before.
#ifndef PLATFORM_RUNTIME_KERNELS_KNOWN_CHAINS_H_
#define PLATFORM_RUNTIME_KERNELS_KNOWN_CHAINS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kvusim {
namespace kernels {

// One node of a candidate chain: its guid and operand slots, in execution order.
struct ChainNodeView {
  const std::string* guid = nullptr;
  const std::vector<uint32_t>* inputs = nullptr;
  const std::vector<uint32_t>* outputs = nullptr;
};

// A candidate that is one of the known chains, and where its operands are.
struct KnownChainMatch {
  int32_t chain = -1;             // -1: none
  std::vector<uint32_t> inputs;   // operand slot of each chain input
  std::vector<uint32_t> outputs;  // operand slot of each value that leaves the chain
  std::vector<uint32_t> inner;    // operand slots of the values that stay inside it
};

// Matches the whole of `nodes` against the known chains. Every node must have one output, the
// chain's inputs must be slots no node of it writes, and every node must write a slot of its own.
KnownChainMatch MatchKnownChain(const std::vector<ChainNodeView>& nodes);

const char* KnownChainName(int32_t chain);
// Whether chain input k is one element, broadcast to every position (else it walks along).
bool KnownChainInputIsScalar(int32_t chain, size_t k);
// Elements of every operand (all known chains are float32 throughout).
constexpr uint32_t kKnownChainElementSize = 4;

// Runs `chain` over elements [0, count), split over the workers. in[k] / out[k] point at
// element 0 of chain input / output k (a scalar input at its one element). An output may be
// the very elements of an input (same address, same width); no other overlap is allowed.
void RunKnownChain(int32_t chain, const void* const* in, void* const* out, uint64_t count);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_KNOWN_CHAINS_H_
