/*
 * Orders work between streams by means of named events, with the attributes checked once and the
 * device used only at run time. The constructor accepts a node only if its single input is a
 * control edge and its stream lists are valid, so ComputeImpl can cast the stored numbers to
 * stream flavours without testing them again. Execution registers an event per record stream and
 * then adds waits on it to the wait streams.
 */
#include "kavero_device/kernels/general/kvu_barrier.h"

#include <string>
#include <typeinfo>

#include "corvane_helpers/device.h"
#include "kavero_device/kernels/kvu_device_kernel_util.h"
#include "kavero_device/kernels/kvu_registration.h"
#include "kavero_device/kernels/multigen/op_registrar.h"
#include "tensorflow/core/framework/op.h"
#include "tensorflow/core/platform/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {
namespace {

// Stream flavours 0..4; tested unsigned, so a negative value is refused like 5.
bool ValidStreams(const std::vector<int32_t>& streams) {
  // An empty list is refused here as well as by the ">= 1" bounds of the op definition, since
  // without a record stream or a wait stream there is nothing to order.
  if (streams.empty()) return false;
  for (int32_t s : streams) {
    if (static_cast<uint32_t>(s) > 4u) return false;
  }
  return true;
}

}  // namespace

Barrier::Barrier(tensorflow::OpKernelConstruction* construction) : KaveroKernel(construction) {
  VLOG(10) << "Created KaveroBarrier " << name() << " " << type_string() << "   "
           << def().input_size();
  // OP_REQUIRES returns on failure, so the count must be tested before input(0) is read below.
  OP_REQUIRES(construction, def().input_size() == 1,
              tensorflow::errors::InvalidArgument("Expecting exactly one input to kavero barrier"));
  // In a NodeDef a leading '^' marks a control input. The emptiness test comes first so that [0]
  // is not taken from an empty name.
  OP_REQUIRES(construction, !def().input(0).empty() && def().input(0)[0] == '^',
              tensorflow::errors::InvalidArgument("KaveroBarrier only supports control input"));
  OP_REQUIRES_OK(construction, construction->GetAttr("record_streams", &record_streams_));
  OP_REQUIRES_OK(construction, construction->GetAttr("wait_streams", &wait_streams_));
  OP_REQUIRES(construction, ValidStreams(wait_streams_),
              tensorflow::errors::NotFound("Invalid value of wait streams attribute: "));
  OP_REQUIRES(construction, ValidStreams(record_streams_),
              tensorflow::errors::NotFound("Invalid value of record streams attribute: "));
}

void Barrier::ComputeImpl(tensorflow::OpKernelContext* ctx) {
  VLOG(10) << "Performing KaveroBarrier on KVU: " << name();
  std::shared_ptr<corvane_helpers::device> device = GetKaveroDevice(ctx)->corvane_device();
  OP_REQUIRES(ctx, device != nullptr,
              tensorflow::errors::Aborted("Corvane device not initialized"));
  // With record streams {0, 1} and wait streams {1, 2}, the event of stream 0 is awaited by
  // streams 1 and 2, and the event of stream 1 by stream 2 alone.
  for (int32_t r : record_streams_) {
    corvane_helpers::stream& record =
        device->get_stream(static_cast<corvane_helpers::stream_flavor>(r));
    // The stream number keeps apart the events that one node records on several streams: a node
    // "b" recording on 0 and 3 uses "b0" and "b3".
    const std::string event = name() + std::to_string(r);
    device->register_producer_on_stream({}, event, record, [] {});
    for (int32_t w : wait_streams_) {
      // A stream found in both lists does not wait for the event it records itself.
      if (w == r) continue;
      device->add_wait_event_on_stream(
          event, device->get_stream(static_cast<corvane_helpers::stream_flavor>(w)));
    }
  }
}

namespace {

void RegisterBarrier(KaveroOpRegistrar& r) {
  registration::Untyped<Barrier>(r);
  r.register_in_marker = false;
}

KaveroOpRegistrar barrier_registrar("KaveroBarrier", NoBf16Conversion{}, &RegisterBarrier);

}  // namespace
}  // namespace tensorflow_kvu

REGISTER_OP("KaveroBarrier")
    .Attr("record_streams: list(int) >= 1")
    .Attr("wait_streams: list(int) >= 1")
    .SetShapeFn([](tensorflow::shape_inference::InferenceContext*) {
      // There are no outputs, so no shape has to be set.
      return tensorflow::Status::OK();
    })
    .Doc(R"doc(
Implements control dependency by executing stream waits between two
operators running on different streams.
)doc");
