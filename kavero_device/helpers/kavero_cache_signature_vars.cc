// The variables part of a cluster family signature. Kept apart from the rest of the signature
// code because it is the only part that depends on the cluster variables code.
#include "kavero_device/helpers/kavero_cache_signature.h"
#include "kavero_device/runtime/cluster_vars_holder.h"

namespace kavero_cache {

void ClusterFamilySignature::AddVarsInfo(
    const tensorflow_kvu::runtime::ClusterVarsComputeInfo& vars) {
  vars.AppendVarShapeInfo(variable_shapes);
  if (vars.vars_info() != nullptr) tensor_alias_info = vars.vars_info()->tensor_alias_info();
}

}  // namespace kavero_cache
