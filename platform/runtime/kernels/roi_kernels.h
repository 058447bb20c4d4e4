// Creation functions of the region-of-interest node kernels (roi_kernels.cc), named in the
// built-in table, and the divisor-override form the 2-D average pools take on. Internal to the
// kernels library.
#ifndef PLATFORM_RUNTIME_KERNELS_ROI_KERNELS_H_
#define PLATFORM_RUNTIME_KERNELS_ROI_KERNELS_H_

#include "node_kernel.h"

namespace kvusim {
namespace kernels {

KernelDef PyramidRoiAlignStage1FwdKernel();
KernelDef PyramidRoiAlignStage2FwdKernel();
KernelDef PyramidRoiAlignStage1BwdKernel();
KernelDef CropAndResizeFwdKernel();
KernelDef CropAndResizeBwdKernel();
KernelDef QuadTreeFwdKernel();

// `plain` (an "avg_pool_2d_fwd_" or "_bwd_" kernel) that also accepts the 60-byte
// ns_AveragePoolingWithDivisorOverride::ParamsIsValidCount record with its count input; the
// record's size picks the form.
KernelDef WithDivisorOverrideForm(KernelDef plain, bool forward);

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_ROI_KERNELS_H_
