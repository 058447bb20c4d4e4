// How the range of a dynamic dimension is chosen when a shape bucket is made.
#ifndef KAVERO_DEVICE_HELPERS_DYNAMIC_DIMS_POLICY_H_
#define KAVERO_DEVICE_HELPERS_DYNAMIC_DIMS_POLICY_H_

#include <stdint.h>

#include <string>

namespace tensorflow_kvu {

enum DynamicDimsPolicy : int32_t {
  DEFAULT = 0,     // stands for the current policy
  CALCULATED = 1,  // from the call's size and a multiplier
  HISTORIC = 2,    // from sizes seen in earlier calls
  FLATTENED = 3,   // from the flattened size of the input
  CURRENT = 4,     // exactly the call's size
};

// "DEFAULT", "CALCULATED", "HISTORIC", "FLATTENED", "CURRENT"; fatal for other values.
std::string stringify(DynamicDimsPolicy policy);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_HELPERS_DYNAMIC_DIMS_POLICY_H_
