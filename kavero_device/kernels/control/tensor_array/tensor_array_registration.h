// Registration of the tensor-array kernels: queued, registered when a device is created, and
// never clusterable (each is a plain kernel that runs alone on the executor thread).
#ifndef KAVERO_DEVICE_KERNELS_CONTROL_TENSOR_ARRAY_TENSOR_ARRAY_REGISTRATION_H_
#define KAVERO_DEVICE_KERNELS_CONTROL_TENSOR_ARRAY_TENSOR_ARRAY_REGISTRATION_H_

#include <initializer_list>

#include "kavero_device/kernels/kvu_registration.h"

namespace tensorflow_kvu {
namespace tensor_array {

// One kernel of class Op: `type` on attribute `attr` (none when `attr` is null) and the
// host-memory arguments in order.
template <typename Op>
void RegisterRow(KaveroOpRegistrar& r, const char* attr, tensorflow::DataType type,
                 std::initializer_list<const char*> host_memory) {
  registration::Variant<Op>(r, [&](tensorflow::KernelDefBuilder& b) {
    if (attr != nullptr) b.TypeConstraint(attr, type);
    for (const char* name : host_memory) b.HostMemory(name);
  });
}

}  // namespace tensor_array
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_KERNELS_CONTROL_TENSOR_ARRAY_TENSOR_ARRAY_REGISTRATION_H_
