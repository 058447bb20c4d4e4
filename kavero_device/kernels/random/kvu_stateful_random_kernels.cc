// Registration of the KVU kernels of "StatefulUniform" and "StatefulStandardNormalV2" (float
// outputs only). Their op types stay out of the cluster marker's set: the state update must
// run once per execution.
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "kavero_device/kernels/random/kvu_stateful_distribution_ops.h"

namespace tensorflow_kvu {
namespace {

template <typename Op>
void RegisterStateful(KaveroOpRegistrar& r) {
  registration::Variant<Op>(r, [](tensorflow::KernelDefBuilder& b) {
    b.HostMemory("resource")
        .HostMemory("algorithm")
        .HostMemory("shape")
        .TypeConstraint("dtype", tensorflow::DT_FLOAT);
  });
  r.register_in_marker = false;
}

KaveroOpRegistrar stateful_uniform("StatefulUniform", NoBf16Conversion{},
                                   &RegisterStateful<StatefulUniformOp>);
KaveroOpRegistrar stateful_normal("StatefulStandardNormalV2", NoBf16Conversion{},
                                  &RegisterStateful<StatefulNormalOp>);

}  // namespace
}  // namespace tensorflow_kvu
