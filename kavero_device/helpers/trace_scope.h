// TraceScope: the trace record of one call of a traced runtime function.
//
//   Status Launcher::Launch(...) {
//     TraceScope scope("Launcher::Launch");
//     ...
//     scope.set_result("\"recipe\":\"r1\"");   // optional; JSON members for the end record
//   }
//
// When the activity logger records the runtime-trace category, the scope writes, in chrome-trace
// form, a begin fragment at entry and an end fragment at exit:
//    "ph":"B", "name":"<name>", "args":{ }          stamped with the entry time
//    "ph":"E", "name":"<name>", "args":{<result>}   stamped 0 (the logger stamps it)
// and, in TraceMe form, one TensorFlow TraceMe text at exit, stamped with the entry time:
//   <name>#                       or   <name>#result={<result>}#
// The fragments are the inside of a chrome-trace event; the logger adds the braces, time stamp,
// thread and process. The form is chosen once when the scope opens, so a logger switching forms
// meanwhile never receives half of one form and half of the other.
//
// The scope sits in per-launch paths: when the category is off it costs one provider check and
// no time stamp, string work or allocation.
//
// A scope is a stack object: it must be closed on the thread that opened it. `name` must outlive
// the scope (a string literal in practice).
#ifndef KAVERO_DEVICE_HELPERS_TRACE_SCOPE_H_
#define KAVERO_DEVICE_HELPERS_TRACE_SCOPE_H_

#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "corvane_helpers/data_dump_category.h"
#include "kavero_device/helpers/trace_backend.h"

class TraceScope {
 public:
  explicit TraceScope(absl::string_view name)
      : name_(name),
        enabled_(
            TraceBackend::is_provider_enabled(corvane_logger::data_dump_category::RUNTIME_TRACE)) {
    TraceBackend::initialize();
    if (!enabled_) return;
    // The provider check above may refresh the logger's format, so read it after.
    traceme_ = TraceBackend::use_traceme_format();
    text_.reserve(kTextCapacity);
    if (traceme_) text_.append(name_.data(), name_.size());
    start_time_ = TraceBackend::activity_time();
    WriteBegin();
  }

  ~TraceScope() {
    if (!enabled_) return;
    WriteEnd();
    if (traceme_) TraceBackend::activity_log(start_time_, std::move(text_));
    enabled_ = false;
  }

  TraceScope(const TraceScope&) = delete;
  TraceScope& operator=(const TraceScope&) = delete;

  // The body of the end record's "args" object (chrome-trace form) or of its "result={...}"
  // member (TraceMe form). Set before the scope closes; ignored when the scope is disabled.
  void set_result(std::string result) { result_ = std::move(result); }

  bool enabled() const { return enabled_; }

 private:
  static constexpr size_t kTextCapacity = 4096;

  void WriteBegin() {
    if (traceme_) {
      text_ += '#';
      return;
    }
    text_ += " \"ph\":\"B\", \"name\":\"";
    AppendJsonEscaped(name_);
    text_ += "\", \"args\":{ }";
    TraceBackend::log(text_, static_cast<unsigned long>(start_time_));
  }

  void WriteEnd() {
    if (traceme_) {
      if (!result_.empty()) {
        text_ += "result={";
        text_ += result_;
        text_ += "}#";
      }
      return;
    }
    text_.clear();
    text_ += " \"ph\":\"E\", \"name\":\"";
    AppendJsonEscaped(name_);
    text_ += "\", \"args\":{";
    text_ += result_;
    text_ += '}';
    TraceBackend::log(text_, 0);
  }

  // Names are code text (signatures), but one with a quote or backslash must still leave the
  // fragment valid JSON; ordinary names are copied unchanged.
  void AppendJsonEscaped(absl::string_view s) {
    static const char kHex[] = "0123456789abcdef";
    for (char c : s) {
      if (c == '"' || c == '\\') {
        text_ += '\\';
        text_ += c;
      } else if (static_cast<unsigned char>(c) < 0x20) {
        text_ += "\\u00";
        text_ += kHex[(c >> 4) & 0xf];
        text_ += kHex[c & 0xf];
      } else {
        text_ += c;
      }
    }
  }

  absl::string_view name_;
  bool enabled_;
  long start_time_ = 0;
  std::string text_;
  std::string result_;
  bool traceme_ = false;  // TraceMe form, fixed at opening
};

#endif  // KAVERO_DEVICE_HELPERS_TRACE_SCOPE_H_
