// Statuses from helper-library errors.
//
// Every error of the helper library (a text and a runtime status number) reaches TensorFlow as
// a status whose message is the text, a blank and the number, so that logs and user-visible
// errors keep the runtime's code. Graph creation, compilation, recipe queries, node-order
// updates and external events fail with FAILED_PRECONDITION; a failed launch with INTERNAL.
#ifndef KAVERO_DEVICE_RUNTIME_CORVANE_STATUS_H_
#define KAVERO_DEVICE_RUNTIME_CORVANE_STATUS_H_

#include "corvane_helpers/basic_types.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace runtime {

// "<text> <number>" with `code`.
tensorflow::Status CorvaneErrorToStatus(tensorflow::error::Code code,
                                        const corvane_helpers::corvane_error& error);

// The two codes the runtime uses (see the file comment).
tensorflow::Status FailedPreconditionFromCorvane(const corvane_helpers::corvane_error& error);
tensorflow::Status InternalFromCorvane(const corvane_helpers::corvane_error& error);

}  // namespace runtime
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_RUNTIME_CORVANE_STATUS_H_
