// Parameter records of the tile, pad and sequence-reverse kernels, with the same layout rules
// as node_params.h (little-endian, natural alignment, fields never reordered; dimension arrays
// in runtime order). Kept apart from node_params.h, which nearly every kernel and builder
// includes.
#ifndef PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_LAYOUT_PARAMS_H_
#define PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_LAYOUT_PARAMS_H_

#include <stdint.h>

namespace ns_TileKernel {
// "tile_fwd_"+sfx: how often the input repeats along each runtime dimension; slots at and
// beyond the input's rank are unused (0). A second, shape-tensor input overrides the record: its dimensions are the multiples.
struct ParamsV2 {
  int32_t multiples[5];
};
}  // namespace ns_TileKernel

#ifdef __cplusplus
static_assert(sizeof(ns_TileKernel::ParamsV2) == 20, "tile record layout");
#endif

#endif  // PLATFORM_RUNTIME_KERNELS_INCLUDE_CORVANE_LAYOUT_PARAMS_H_
