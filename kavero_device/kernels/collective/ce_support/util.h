// Device lookup for the implementations offered to TensorFlow's collective executor.
#ifndef KAVERO_DEVICE_KERNELS_COLLECTIVE_CE_SUPPORT_UTIL_H_
#define KAVERO_DEVICE_KERNELS_COLLECTIVE_CE_SUPPORT_UTIL_H_

#include <string>

#include "tensorflow/core/common_runtime/device.h"
#include "tensorflow/core/common_runtime/device_mgr.h"
#include "tensorflow/core/framework/device_attributes.pb.h"

namespace tensorflow_kvu {

// Finds `device_name` in `dev_mgr` and copies its locality; logs every available device when it
// is not there.
tensorflow::Status InitializeDeviceAndLocality(const tensorflow::DeviceMgr* dev_mgr,
                                               const std::string& device_name,
                                               tensorflow::Device** device,
                                               tensorflow::DeviceLocality* locality);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_COLLECTIVE_CE_SUPPORT_UTIL_H_
