// Image sampling node kernels: the image forms of crop-and-resize, its two gradients and the
// quad-tree index (chosen by record size beside the box-list forms of roi_kernels.cc), the
// resampler and its gradient, and local response normalization with its gradient.
#ifndef PLATFORM_RUNTIME_KERNELS_IMAGE_SAMPLING_KERNELS_H_
#define PLATFORM_RUNTIME_KERNELS_IMAGE_SAMPLING_KERNELS_H_

#include "node_kernel.h"

namespace kvusim {
namespace kernels {

// `box_list` extended by the image forms: records of the image forms go to them, others to
// `box_list` unchanged.
KernelDef WithCropImageForm(KernelDef box_list);
KernelDef WithCropGradImageForms(KernelDef box_list);
KernelDef WithQuadTreeImageForms(KernelDef box_list);

KernelDef ResamplerFwdKernel();
KernelDef ResamplerGradBwdKernel();
KernelDef LrnFwdKernel();
KernelDef LrnBwdKernel();

}  // namespace kernels
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KERNELS_IMAGE_SAMPLING_KERNELS_H_
