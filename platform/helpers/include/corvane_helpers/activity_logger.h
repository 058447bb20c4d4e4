// The activity logger: where the plug-in's trace scopes send their records.
//
// The plug-in reads the members of ActivityLogger::logger_ directly, so their order and types
// are part of the interface. No member is ever empty.
//
// When the API call logger is loaded (preloaded, or loaded later by its Python module), the
// members forward to its exported functions so that runtime trace scopes land in its trace
// file; the logger is looked up once, on the first call of any member. Without it: time is a
// steady clock in microseconds, no category is enabled, and both log members do nothing.
//
// `format` is 1 while the logger's TraceMe mode is on (the scopes then produce TensorFlow
// TraceMe activities), else 0. A plain int cannot follow a mode that changes at run time, so
// the provider check, which every scope calls before it looks at the format, refreshes it.
//
// Thread-safety: all members may be called from any thread.
#ifndef CORVANE_HELPERS_ACTIVITY_LOGGER_H_
#define CORVANE_HELPERS_ACTIVITY_LOGGER_H_

#include <functional>
#include <string>

#include "absl/strings/string_view.h"
#include "corvane_helpers/data_dump_category.h"

class ActivityLogger {
 public:
  struct Logger {
    std::function<long()> activity_time;                                 // current time stamp
    std::function<void(long, std::string&&)> activity_log;               // finished TraceMe text
    std::function<bool(corvane_logger::data_dump_category)> is_enabled;  // category on?
    std::function<void(absl::string_view, unsigned long)> log;           // chrome-trace fragment
    int format;                                                          // 1 = TraceMe form
  };

  static Logger logger_;
};

namespace corvane_helpers {
using ::ActivityLogger;
}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_ACTIVITY_LOGGER_H_
