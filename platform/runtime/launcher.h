// Launching recipes (crvLaunchExt, crvLaunchWithExternalEventsExt) and mapping events to their
// external tensors (crvEventMapTensorExt).
//
// A launch is checked when it is queued: every record must name a tensor of the recipe; every
// persistent section the nodes touch must get its base address from the records (or hold
// constants, which then live in the workspace); records of one section must agree; every
// device range must lie inside one live allocation of the stream's device, the workspace
// included; shapes must lie inside their tensors' ranges. Dynamic recipes derive the shapes
// of unpatched tensors with the kernels' shape rules, and every node is checked at the shapes
// it will run with. A refused launch queues nothing.
//
// The launch is then one stream item: it writes constants and host-to-device data into their
// slots, and runs the nodes in execution order. A node whose output range overlaps one of its
// input ranges writes into scratch memory that is copied to the output afterwards, so kernels
// never see aliased buffers. Device ranges are translated again when the item runs if any
// allocation of the device ended meanwhile; a failure then puts the stream into its error state.
// An event mapped to an external tensor is recorded right after the node that last writes the
// tensor; other events after the whole launch.
//
// What a launch works out is kept on the recipe in two parts: the layout, from the records
// without their addresses (shapes, sizes, where each address comes from, costs), and its
// binding to one launch's addresses. A launch whose records differ from the last one's only in
// their addresses (an eager op's fresh buffers) binds the kept layout again: every range check,
// and every decision that depends on how the tensors lie in memory (shared relabelling buffers,
// scratch for overlapping outputs), is made again for the new addresses.
#ifndef PLATFORM_RUNTIME_LAUNCHER_H_
#define PLATFORM_RUNTIME_LAUNCHER_H_

#include <cstdint>

#include "corvane/corvane.h"

namespace kvusim {

crvStatus LaunchRecipe(InternalStreamHandle* stream, const crvLaunchTensorInfoExt* records,
                       uint32_t num_records, uint64_t workspace, InternalRecipeHandle* recipe,
                       EventInterfaceExternal** events, uint32_t num_events, const char* api_name);

crvStatus MapEventsToTensors(EventInterfaceExternal** events, uint64_t num_events,
                             const crvLaunchTensorInfoExt* records, InternalRecipeHandle* recipe);

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_LAUNCHER_H_
