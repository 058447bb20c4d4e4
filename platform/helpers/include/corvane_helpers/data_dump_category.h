// Trace and data-dump categories of the API call logger. The values are bits of the logger's
// category mask; a category is enabled when it shares a bit with the mask, so the combined
// CORVANE_API_PERF_CALL is enabled when either of its bits is.
//
// The logger, the plug-in's trace sink and the helper library all use this one definition.
#ifndef CORVANE_HELPERS_DATA_DUMP_CATEGORY_H_
#define CORVANE_HELPERS_DATA_DUMP_CATEGORY_H_

#include <stdint.h>

namespace corvane_logger {

enum class data_dump_category : uint32_t {
  CORVANE_API_CALL = 1,         // begin/end records of runtime-API calls
  RUNTIME_TRACE = 2,            // trace scopes of the plug-in's runtime
  PERF_TEST = 4,                // performance-test records
  CORVANE_API_PERF_CALL = 5,    // CORVANE_API_CALL and PERF_TEST together
  VAR_TENSOR_DATA = 0x10000,    // bytes of variable tensors (device-to-host copies)
  CONST_TENSOR_DATA = 0x20000,  // bytes of constant tensors (host data given to tensors)
};

}  // namespace corvane_logger

#endif  // CORVANE_HELPERS_DATA_DUMP_CATEGORY_H_
