#include "kavero_device/helpers/dynamic_dims_policy.h"

#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

std::string stringify(DynamicDimsPolicy policy) {
  switch (policy) {
    case DEFAULT:
      return "DEFAULT";
    case CALCULATED:
      return "CALCULATED";
    case HISTORIC:
      return "HISTORIC";
    case FLATTENED:
      return "FLATTENED";
    case CURRENT:
      return "CURRENT";
  }
  LOG(FATAL) << "Unknown compilation policy";
  return std::string();
}

}  // namespace tensorflow_kvu
