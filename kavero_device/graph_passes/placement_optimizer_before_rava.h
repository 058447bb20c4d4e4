// PlacementOptimizerBeforeRava: after placement and before the device's nodes are grouped into
// clusters, corrects placements that would cost transfers for little device work. Only assigned
// devices change (steps 6 and 7 add host nodes), and in steps 1-3 only of nodes without a
// requested device:
//
//   1. shape-like lightweight ops fed from the CPU follow their producer to the CPU (repeated
//      until nothing moves, so chains follow whatever their node order);
//   2. lonely accelerator nodes, all of whose producers and consumers are on the CPU, move to
//      the CPU when a CPU kernel exists;
//   3. constants move to the device where all of their consumers run;
//   4. in a function's graph, an int32 argument that TensorFlow pinned to the host CPU (int32
//      function inputs live in host memory) moves to the accelerator when every node it feeds
//      or controls runs there, or nothing reads it: the accelerator's argument kernel keeps
//      int32 in host memory, so
//      the value stays where it is, and the function runs as one part on the accelerator instead
//      of a host part that only sends the value and an accelerator part that receives it (two
//      executors and their thread hand-offs per call). A shape op on the host that reads it
//      ("Shape", "ShapeN", "Size", "Rank": the placer keeps them with their input, as the
//      gradient of an embedding's gather asks the size of its ids) and feeds only the
//      accelerator moves with it when it has a kernel there: on the host the argument and its
//      size crossed to the accelerator each on its own;
//   5. (run by Optimize, after step 3) the nodes that carry or read a loop's tensor list within
//      its frame follow the list's Merge when that runs on the CPU, where they have a CPU
//      kernel: a variant Merge without a requested device is placed on the CPU before the
//      placer runs, and a list handed between the devices moves element by element, so list
//      kernels on the accelerator in such a loop copied the whole list there and back every
//      iteration. Beside the Merge only the elements that they read or write cross, one per
//      call. The walk follows variant edges only (the cell's arithmetic stays where it is) and
//      stops at the frame's Exit nodes; a list leaving the loop crosses once. The constants
//      and identities that then feed only the CPU (element shapes, the time index the tape
//      records) follow too: on the device they were a launch of their own every iteration;
//   6. (run by Optimize, after step 5) a loop's list whose elements only the host reads (a
//      gradient loop's recorded time indices, list sizes and element shapes, popped as a
//      reserve's size or an index) moves to the CPU with the list kernels on the accelerator
//      that read them there (the reserve and set-item of a list read's gradient), and so do
//      such kernels of a list whose Merge is on the CPU already. On the accelerator, every
//      element popped went back to host memory, each its own transfer, every iteration, and the
//      one-element list set there crossed to the host's sum. Lists read by the same kernels move
//      together or not at all, and only when nothing then crosses per iteration that did not:
//      lists leave the moved nodes only to the host or through the loop's Exit, values computed
//      on the accelerator enter them only as a reader's device-memory input (the item set, one
//      element as the list it replaces did), a control edge from the accelerator comes only
//      from a node that controls the host already, and an accelerator constant that the moved
//      nodes read beside accelerator nodes (one element shape for every pop) gets a host copy
//      with its control inputs;
//   7. (run by Optimize, after step 6) a loop's body control on the accelerator (an Identity
//      of the true output of one of its Switches, which keeps the body's constants and
//      NextIteration nodes in the loop's frame and dead when it ends) that controls host nodes
//      is replaced for them by a host Identity of a host Switch on the same LoopCond, live in
//      the same iterations: TensorFlow's partitioner sent a dummy value to the host every
//      iteration to carry the control edge. A body control whose value a node reads stays.
//   Steps 6 and 7 add host nodes (the constants' copies, the control Identity); the other steps
//   only change assigned devices.
//
// Nodes on other devices (a second accelerator, a remote task) count as on neither device.
//
// Steps 1-3 act only on graphs that TensorFlow's graph optimizer left alone (a session with it
// switched off): it runs between placement and this pass on a session's graph and on every
// function's, and rebuilds the graph from a definition whose device fields hold the assigned
// devices, so that afterwards every node requests the device it was placed on. Telling a user's
// request from the placer's choice (a mark set before the optimizer) was tried and not kept: the
// shape-like step then moved a model's Reshape of its host ids, whose target shape is computed
// on the accelerator, to the CPU and cut the serving cluster of BERT and T5 in two (two launches
// a call instead of one), with no gain in the training steps measured. Steps 4 to 6 move nodes
// whatever their request: step 4's argument keeps its value where it is (in host memory on the
// accelerator too); step 5's nodes would only feed a host Merge; step 6's lists hold values
// that only the host reads (a gradient loop's Merges request the device of the loop).
//
// Thread-safety: the pass keeps no state between runs.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PLACEMENT_OPTIMIZER_BEFORE_RAVA_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PLACEMENT_OPTIMIZER_BEFORE_RAVA_H_

#include <string>

#include "kavero_device/graph_passes/kavero_graph_pass.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class PlacementOptimizerBeforeRava : public KaveroGraphOptimizationPass {
 public:
  // A session without an accelerator device: OK, nothing to correct.
  tensorflow::Status RunPass(const tensorflow::GraphOptimizationPassOptions& options) override;

  // Steps 1, 2, 3, 5, 6 and 7, in order; the first failure ends the run.
  static tensorflow::Status Optimize(tensorflow::Graph* graph, const std::string& kvu,
                                     const std::string& cpu);

  static tensorflow::Status PlaceLightweightOpsWithCpuProducer(tensorflow::Graph* graph,
                                                               const std::string& kvu,
                                                               const std::string& cpu);
  static tensorflow::Status PlaceLonelyOpsOnCpu(tensorflow::Graph* graph, const std::string& kvu,
                                                const std::string& cpu);
  static tensorflow::Status PlaceConstsWithTheirConsumers(tensorflow::Graph* graph,
                                                          const std::string& kvu,
                                                          const std::string& cpu);
  // Step 5.
  static tensorflow::Status PlaceLoopListsWithTheirHostMerge(tensorflow::Graph* graph,
                                                             const std::string& kvu,
                                                             const std::string& cpu);
  // Step 6.
  static tensorflow::Status PlaceHostReadLoopListsOnCpu(tensorflow::Graph* graph,
                                                        const std::string& kvu,
                                                        const std::string& cpu);
  // Step 7.
  static tensorflow::Status GiveTheHostItsOwnBodyControl(tensorflow::Graph* graph,
                                                         const std::string& kvu,
                                                         const std::string& cpu);
  // Step 4; RunPass takes it for a function's graph only.
  static tensorflow::Status PlaceHostArgsWithTheirConsumers(tensorflow::Graph* graph,
                                                            const std::string& kvu,
                                                            const std::string& cpu);
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PLACEMENT_OPTIMIZER_BEFORE_RAVA_H_
