// A stand-in of the API call logger's exported functions, for the activity-logger test. The
// functions themselves live in fake_call_logger.cc (built as C++17, like the logger); this header
// holds only what they record, in types that both language levels share.
#ifndef PLATFORM_HELPERS_TESTING_FAKE_CALL_LOGGER_H_
#define PLATFORM_HELPERS_TESTING_FAKE_CALL_LOGGER_H_

#include <stdint.h>

#include <string>

namespace fake_call_logger {

struct Record {
  int64_t time_now = 0;       // what activity_time returns
  bool traceme = false;       // what use_tf_profiler_traceme returns
  uint32_t enabled_mask = 0;  // categories reported enabled
  std::string last_log;       // last fragment given to log
  uint64_t last_log_time = 0;
  std::string last_activity;  // last text given to activity_log
  int64_t last_activity_start = 0;
};

Record& record();

}  // namespace fake_call_logger

#endif  // PLATFORM_HELPERS_TESTING_FAKE_CALL_LOGGER_H_
