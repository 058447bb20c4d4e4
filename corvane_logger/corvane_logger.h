// Control interface of the API call logger corvane_logger.so.
//
// The logger is preloaded into a process (LD_PRELOAD) and exports the runtime API (crv*) and the
// collective API (kvcl*) under their own names; these functions steer it from inside the same
// process. They all act on the one logger object, may be called from any thread, and may be
// called before the logger has initialised itself (the first call that needs the runtime library
// or the files initialises it; `initialize(true)` first keeps recording off).
//
// This header is compiled as C++17 (std::string_view); the strings follow the project's
// std::string ABI, which the logger shares with the plug-in.
#ifndef CORVANE_LOGGER_CORVANE_LOGGER_H_
#define CORVANE_LOGGER_CORVANE_LOGGER_H_

#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "corvane_helpers/data_dump_category.h"

namespace corvane_logger {

// One command of the logger's command language ("name" or "name=argument").
struct CommandDefinition {
  std::string name;  // matched exactly and case-sensitively
  std::string help;
  std::function<void(std::string_view)> handler;  // called with the argument text
};

// One-time initialisation (loads the runtime library, fills the symbol tables); with `disabled`
// the category mask becomes 0 and no file is opened, otherwise the files are (re)opened. Only the
// first call of the process has an effect.
void initialize(bool disabled);
// Runs one command: the text before the first "=" names it, the rest is its argument. Unknown
// names only print an ERROR line.
void command(const std::string& text);
// The commands, in table order.
const std::deque<CommandDefinition>& get_command_definitions();

// Whether the category shares a bit with the category mask / whether the mask holds a category
// that records anything (API calls only count when they reach the logger: it was preloaded).
bool logger_is_enabled(data_dump_category category);
bool is_enabled();
// Whether call records go to TensorFlow's profiler (TraceMe mode) instead of the trace file.
bool use_tf_profiler_traceme();

// Writes one trace line holding `payload`, stamped `timestamp` (microseconds; 0: now). No
// category test.
void log(std::string_view payload, uint64_t timestamp);
// Writes the caller's `text` as one "put_log" record, {"text": text, "category": category},
// escaped as any text of the trace, when `category` shares a bit with the mask.
void put_log(const std::string& text, unsigned int category);
// Stores `length` floats from `values` in the data file and writes a "reference" record.
void dump_reference(const std::string& to, const std::string& data_cast, float* values,
                    int length);
// Stores the `ref_size` reference floats in the data file and writes a "compare" record naming
// both buffers (the compared buffer by address and element count only).
void compare(float* ref, int ref_size, float* data, int data_size, const std::string& data_type);

// Begin timestamp of a call record (microseconds, or profiler nanoseconds in TraceMe mode), and
// the hand-over of a finished record text.
int64_t activity_time();
void activity_log(int64_t start, std::string&& text);

// The device last seen acquired: synchronise and release it; start and stop (and fetch) its
// hardware profile. Nothing happens for the profile without a device.
void release_device();
void start_hw_profile();
void stop_hw_profile();

// TraceMe mode: the plug-in file that provides the profiler hooks, and its handle.
std::string get_corvane_logger_traceme_library_name();
void* get_corvane_logger_traceme_handle();

// Console verbosity: ERROR (0) and INFO (1) lines are printed, TRACE (2) lines are not.
extern const int enabled_slog_level;

}  // namespace corvane_logger

#endif  // CORVANE_LOGGER_CORVANE_LOGGER_H_
