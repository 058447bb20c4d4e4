#include "kavero_device/abstract_kavero_device.h"

namespace tensorflow {

const char* const DEVICE_KVU = "KVU";

AbstractKaveroDevice::AbstractKaveroDevice(const SessionOptions& options, const std::string& name,
                                           Bytes memory_limit, const DeviceLocality& locality)
    : LocalDevice(options, Device::BuildDeviceAttributes(name, DeviceType(DEVICE_KVU), memory_limit,
                                                         locality, "")) {}

}  // namespace tensorflow
