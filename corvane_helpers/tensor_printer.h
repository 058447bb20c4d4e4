// The one text form of a runtime tensor in the plug-in's logs and fatal messages. (The shape
// record's form is its own operator<< in tensor_shape.h.)
#ifndef CORVANE_HELPERS_TENSOR_PRINTER_H_
#define CORVANE_HELPERS_TENSOR_PRINTER_H_

#include <ostream>

#include "absl/strings/str_format.h"
#include "corvane_helpers/tensor.h"

namespace corvane_helpers {

// "Tensor <name> at <object>, internal=<handle>, persistent|, non-persistent[, external]
// [, placeholder], size=0x<bytes in hex>"; no line end.
inline std::ostream& operator<<(std::ostream& out, const tensor& t) {
  return out << absl::StrFormat("Tensor %s at %p, internal=%p%s%s%s, size=0x%x", t.name(),
                                static_cast<const void*>(&t),
                                static_cast<const void*>(t.get_handle()),
                                t.is_persistent() ? ", persistent" : ", non-persistent",
                                t.is_external() ? ", external" : "",
                                t.is_placeholder() ? ", placeholder" : "", t.size_bytes());
}

}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_TENSOR_PRINTER_H_
