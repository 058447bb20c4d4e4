// Test-only control interface of the CPU-backed runtime (libCorvane.so).
//
// Tests use these functions to inject faults, read counters, hold a stream at a chosen point and
// bring the runtime back to a clean state between cases. Production code (the plug-in and its
// siblings) never calls them: nothing here exists on a real device.
//
// Every function may be called from any thread and returns a crvStatus (0 = success) unless
// stated otherwise.
#ifndef PLATFORM_INCLUDE_KVUSIM_CONTROL_H_
#define PLATFORM_INCLUDE_KVUSIM_CONTROL_H_

#include <stdint.h>

#include "corvane/corvane.h"

#ifdef __cplusplus
extern "C" {
#endif

// Sets or clears a fault switch for the whole process. `kind` names the switch; `spec` uses the
// syntax of the matching environment variable, and overrides it until cleared:
//   "copy"          KVUSIM_FAIL_COPY          "h2d,d2h[:<n>]" list of directions (h2d, d2h, d2d,
//                                             h2h), each optionally ":<n>" (only the n-th copy of
//                                             that direction, counted from now, is refused)
//   "malloc_after"  KVUSIM_FAIL_MALLOC_AFTER  "<bytes>": crvDeviceMalloc fails when the device
//                                             would hold more than that many bytes
//   "compile"       KVUSIM_FAIL_COMPILE       "<pattern>[;<pattern>...]": crvGraphCompile fails
//   with
//                                             crvStatusCompileFailed when a node guid matches a
//                                             pattern ('*' is a wildcard) or the recipe name
//                                             matches "recipe:<pattern>"
//   "launch"        KVUSIM_FAIL_LAUNCH        the same patterns for launches: crvStatusLaunchFailed
//                                             at enqueue, or, with "@async" after a pattern, a
//                                             launch that fails on the stream (error state);
//                                             "#<n>" after a pattern (before "@async"): only
//                                             the n-th launch it matches since it was set
//   "kvcl"          KVUSIM_FAIL_KVCL          "<function>[:<n>][,...]": the named collective entry
//                                             point (e.g. "kvclAllReduce") returns
//                                             kvclInternalError (every call, or only the n-th)
// spec NULL removes the override (the environment variable applies again); "" disables the
// fault whatever the environment says. Unknown kind: crvStatusInvalidArgument.
crvStatus kvusim_set_fault(const char* kind, const char* spec);

// Process-wide counters. The cumulative ones (marked *) restart at kvusim_reset_counters.
typedef struct kvusim_counters {
  uint64_t bytes_copied[4];        // * bytes moved by finished copies, indexed by crvDmaDir
  uint64_t copies_enqueued[4];     // * copies accepted at enqueue, indexed by crvDmaDir
  uint64_t memsets_enqueued;       // * memset operations accepted at enqueue
  uint64_t failed_items;           // * stream items that failed while running
  uint64_t live_allocations;       // device allocations not yet freed, all devices
  uint64_t live_allocated_bytes;   // their sizes rounded up to the 128-byte granule
  uint64_t live_host_allocations;  // crvHostMalloc buffers not yet freed
  uint64_t live_host_mappings;     // crvHostMap registrations not yet unmapped
  uint64_t live_streams;
  uint64_t live_events;
  uint64_t nodes_executed;        // * recipe nodes run (skipped empty nodes included)
  uint64_t launches;              // * recipe launches accepted at enqueue
  uint64_t out_of_range_indices;  // * index values that node kernels found out of range
  uint64_t modelled_node_us;      // * modelled time of the nodes run: each costs
                                  //   1 + (bytes read + bytes written) / 1024 us
  uint64_t in_place_work_ns;      // * wall time of the work (launches, copies, memsets) that
                                  //   an idle stream ran on the queuing thread, inside the
                                  //   call that queued it: what of that call's time the
                                  //   device's own work took
  uint64_t folded_nodes;          // * nodes run inside the convolution before them (a batch
                                  //   norm, an activation after it); counted in nodes_executed
} kvusim_counters;

crvStatus kvusim_get_counters(kvusim_counters* counters);
crvStatus kvusim_reset_counters(void);

// Blocks until every stream of every device has run all work queued so far. Returns the first
// stream error status found (crvStatusDeviceError), else success.
crvStatus kvusim_wait_idle(void);

// Queues a pause point on `stream`: work queued after it does not start until
// kvusim_stream_resume is called for it. Pause points are released in queue order, one per
// resume call; crvStreamDestroy, crvDeviceRelease and kvusim_reset_for_tests release them all.
// Not available with KVUSIM_SYNC=1 (crvStatusUnsupported).
crvStatus kvusim_stream_pause(crvStreamHandle stream);
// Releases the oldest pause point of `stream` not yet released; none: crvStatusInvalidArgument.
crvStatus kvusim_stream_resume(crvStreamHandle stream);

// One tensor of a node, as a kernel registered with kvusim_register_kernel sees it.
typedef struct kvusim_kernel_tensor {
  void* data;          // host view of the tensor's bytes; NULL for shape tensors and absent inputs
  uint32_t data_type;  // crvDataType
  uint32_t rank;
  uint64_t sizes[CRV_MAX_DIMENSIONS_NUM];  // innermost first; 1 at and beyond the rank
} kvusim_kernel_tensor;

// Runs one node. Returns crvStatusSuccess, or an error that puts the launching stream into its
// error state.
typedef crvStatus (*kvusim_kernel_fn)(const kvusim_kernel_tensor* inputs, uint32_t num_inputs,
                                      kvusim_kernel_tensor* outputs, uint32_t num_outputs,
                                      const void* params, uint32_t params_size, void* user_data);

// Adds a node kernel named `name` (a guid that nodes may name exactly, or a stem ending in '_'
// that takes a data-type suffix) for the tests of kernels built outside the runtime. The
// compile checks the node's input and output counts, its record size (`params_size`; 0 for
// none) and that its data inputs have a type of `data_types` (a bit set of crvDataType); at
// launch the outputs keep their maximum shapes. `execute` runs on the stream's worker thread
// and may read `user_data`, which must stay valid while recipes that use the kernel exist.
// A name already registered (built-in or not), an empty name or a null function:
// crvStatusInvalidArgument. The runtime itself provides "kvusim_test_axpy_f32":
// y = a * x + b over float32, record {float a; float b;}.
crvStatus kvusim_register_kernel(const char* name, uint32_t data_types, uint32_t num_inputs,
                                 uint32_t num_outputs, uint32_t params_size,
                                 kvusim_kernel_fn execute, void* user_data);
// Removes a kernel added with kvusim_register_kernel; built-in kernels cannot be removed.
// Recipes compiled with it keep it.
crvStatus kvusim_unregister_kernel(const char* name);

// Releases every device and handle (as crvDestroy does), clears the configuration table, fault
// overrides, the node order store and counters. Graphs and recipes stay. The KVUSIM_* environment
// variables are read again at the next call.
crvStatus kvusim_reset_for_tests(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // PLATFORM_INCLUDE_KVUSIM_CONTROL_H_
