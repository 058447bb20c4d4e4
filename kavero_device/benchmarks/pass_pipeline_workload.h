// The device's registered graph passes, run in TensorFlow's grouping and phase order over a
// generated graph: a Keras-like training step (dense layer, dropout, loss, gradients, plain SGD
// updates) repeated until the graph holds the requested number of nodes, placed on the KVU
// device of a device set that also holds a CPU device.
//
// Plain integers only, so that the Google Benchmark harness (other std::string ABI) and the
// workload (TensorFlow's ABI) can meet (see bfc_allocator_workload.h).
#ifndef KAVERO_DEVICE_BENCHMARKS_PASS_PIPELINE_WORKLOAD_H_
#define KAVERO_DEVICE_BENCHMARKS_PASS_PIPELINE_WORKLOAD_H_

namespace kavero_benchmarks {

struct PassPipelineWorkload;

// A graph of at least `min_nodes` operation nodes. The first call also registers the device's
// kernels for the stand-in's device, as creating a device does, so passes find them.
PassPipelineWorkload* PassPipelineWorkloadCreate(int min_nodes);
void PassPipelineWorkloadDestroy(PassPipelineWorkload* workload);

// The generated graph's operation nodes.
int PassPipelineWorkloadNodes(const PassPipelineWorkload* workload);
// How many device registrations (passes and their dumpers) one run goes through.
int PassPipelineWorkloadPasses(const PassPipelineWorkload* workload);

// A fresh copy of the generated graph for the next run (the passes change the graph).
void PassPipelineWorkloadPrepare(PassPipelineWorkload* workload);
// Runs every device registration of every grouping on the prepared graph; 1 when all succeed
// (the failure is printed to stderr otherwise).
int PassPipelineWorkloadRun(PassPipelineWorkload* workload);

// Runs only the three registered pattern matcher passes on the prepared graph; 1 on success.
int PassPipelineWorkloadRunMatcherPasses(PassPipelineWorkload* workload);
// Runs a pattern matcher whose one rewriter takes every dropout apart (the mask's multiply is
// replaced by a new one) on the prepared graph, so that the engine finds, rewrites and checks
// one match per training step; 1 on success. Sets `*rewrites` to the number of rewrites.
int PassPipelineWorkloadRunDropoutMatcher(PassPipelineWorkload* workload, int* rewrites);

}  // namespace kavero_benchmarks

#endif  // KAVERO_DEVICE_BENCHMARKS_PASS_PIPELINE_WORKLOAD_H_
