#include "kavero_device/kernels/kvu_registration.h"

namespace tensorflow_kvu {
namespace registration {

void CountList(KaveroOpRegistrar& r, size_t length) {
  if (r.counters == nullptr) return;
  ++r.counters->TypeConstraintMultiT_amount_with_length_non_zero;
  r.counters->TypeConstraintMultiT_FillSupportedDataTypes_total_filled_amount +=
      static_cast<uint32_t>(length);
}

void RegisterNow(tensorflow::KernelDefBuilder& builder, const char* class_name, Factory factory) {
  // Kept for the life of the process, as TensorFlow's own static registrars are.
  new tensorflow::kernel_factory::OpKernelRegistrar(builder.Build(), class_name, factory);
}

}  // namespace registration
}  // namespace tensorflow_kvu
