// Creation functions of the image resampling node kernels (image_kernels.cc), named in the
// built-in table. Internal to the kernels library.
#ifndef PLATFORM_RUNTIME_KERNELS_IMAGE_KERNELS_H_
#define PLATFORM_RUNTIME_KERNELS_IMAGE_KERNELS_H_

#include "node_kernel.h"

namespace kvusim {
namespace kernels {

KernelDef ResizeFwdKernel();
KernelDef ResizeBwdKernel();
KernelDef ResizeCubicFwdKernel();
KernelDef ResizeCubicBwdKernel();
KernelDef ImageProjectiveTransformFwdKernel();

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_IMAGE_KERNELS_H_
