// Int32 function arguments that only launches read as data.
//
// TensorFlow keeps an int32 function argument in host memory, while a launch node takes its data
// inputs in device memory, so between the two TensorFlow's memory-type rules put a
// host-to-device send and receive of their own: two more kernels and a rendezvous per call, on
// every step of a model fed integer ids. An argument whose every data edge feeds a launch's
// device-memory input gets the "_Arg" kernel labelled kLaunchInputArgLabel instead, which
// declares its output in device memory: no copy node is inserted, the launch is handed the
// argument's host buffer and copies it to the device together with its own inputs (as it does
// any device input that arrives in a host buffer), with no wait. The shape ops beside it read
// no byte of the buffer.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_RAVA_LAUNCH_INPUT_ARGS_H_
#define KAVERO_DEVICE_GRAPH_PASSES_RAVA_LAUNCH_INPUT_ARGS_H_

#include <string>

#include "tensorflow/core/graph/graph.h"

namespace tensorflow_kvu {

// The "_kernel" label of the device-memory int32 "_Arg" kernel.
constexpr char kLaunchInputArgLabel[] = "KaveroLaunchInput";

// Labels every int32 "_Arg" of `graph` assigned to `device` that feeds a launch node (op
// `launch_op`) and whose every data edge feeds, on `device`, either a launch's input not listed
// in its "_input_hostmem" or a device-memory input of a shape op ("Shape", "ShapeN", "Size",
// "Rank": they read the shape alone). Control edges do not matter. Returns how many it labelled.
int LabelArgsReadByLaunches(tensorflow::Graph* graph, const std::string& device,
                            const std::string& launch_op);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_RAVA_LAUNCH_INPUT_ARGS_H_
