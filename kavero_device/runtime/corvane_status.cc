#include "kavero_device/runtime/corvane_status.h"

#include <string>

namespace tensorflow_kvu {
namespace runtime {

tensorflow::Status CorvaneErrorToStatus(tensorflow::error::Code code,
                                        const corvane_helpers::corvane_error& error) {
  return tensorflow::Status(code,
                            error.message + " " + std::to_string(static_cast<int>(error.status)));
}

tensorflow::Status FailedPreconditionFromCorvane(const corvane_helpers::corvane_error& error) {
  return CorvaneErrorToStatus(tensorflow::error::FAILED_PRECONDITION, error);
}

tensorflow::Status InternalFromCorvane(const corvane_helpers::corvane_error& error) {
  return CorvaneErrorToStatus(tensorflow::error::INTERNAL, error);
}

}  // namespace runtime
}  // namespace tensorflow_kvu
