#include "corvane_helpers/env_flags.h"

#include <errno.h>
#include <stdlib.h>
#include <strings.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <type_traits>

#include "logging.h"

namespace env_flags {
namespace {

std::string Trim(const std::string& text) {
  const char* kBlanks = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

bool Parse(const std::string& raw, std::string* out) {
  *out = raw;
  return true;
}

bool Parse(const std::string& raw, bool* out) {
  static const char* const kTrue[] = {"1", "true", "yes", "on"};
  static const char* const kFalse[] = {"0", "false", "no", "off"};
  const std::string text = Trim(raw);
  for (const char* word : kTrue) {
    if (strcasecmp(text.c_str(), word) == 0) {
      *out = true;
      return true;
    }
  }
  for (const char* word : kFalse) {
    if (strcasecmp(text.c_str(), word) == 0) {
      *out = false;
      return true;
    }
  }
  return false;
}

template <typename T>
typename std::enable_if<std::is_integral<T>::value && std::is_signed<T>::value, bool>::type Parse(
    const std::string& raw, T* out) {
  const std::string text = Trim(raw);
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const long long value = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(value);
  return true;
}

template <typename T>
typename std::enable_if<std::is_integral<T>::value && !std::is_signed<T>::value, bool>::type Parse(
    const std::string& raw, T* out) {
  const std::string text = Trim(raw);
  // strtoull accepts "-1" and wraps it around; a negative count is a mistake, not a huge one.
  if (text.empty() || text[0] == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = strtoull(text.c_str(), &end, 10);
  if (errno != 0 || end != text.c_str() + text.size()) return false;
  if (value > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(value);
  return true;
}

template <typename T>
typename std::enable_if<std::is_floating_point<T>::value, bool>::type Parse(const std::string& raw,
                                                                            T* out) {
  const std::string text = Trim(raw);
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = strtod(text.c_str(), &end);
  if (errno != 0 || end != text.c_str() + text.size() || std::isnan(value)) return false;
  if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<T>::max()) return false;
  *out = static_cast<T>(value);
  return true;
}

template <typename T>
std::string ToText(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}
std::string ToText(const bool& value) { return value ? "true" : "false"; }
std::string ToText(const std::string& value) { return "\"" + value + "\""; }

// Settings are read wherever they are used, often once per graph or per call: a bad value is
// reported once per process (per variable and value), not at every read.
void WarnOnce(const std::string& text) {
  static std::mutex* const mutex = new std::mutex;
  static std::set<std::string>* const said = new std::set<std::string>;
  // A program that sets ever new bad values still hears of each of the first thousand.
  constexpr size_t kMaxRemembered = 1000;
  {
    std::lock_guard<std::mutex> lock(*mutex);
    if (said->count(text) != 0) return;
    if (said->size() < kMaxRemembered) said->insert(text);
  }
  corvane_helpers::internal::LogWarning(text);
}

// Shared body of both forms. `min_value`/`max_value` are null for the form without a range.
template <typename T>
std::pair<T, bool> Read(const std::string& name, const T& default_value, const T* min_value,
                        const T* max_value) {
  const char* raw = getenv(name.c_str());
  if (raw == nullptr) return {default_value, false};

  T value{};
  if (!Parse(std::string(raw), &value)) {
    WarnOnce("Environment variable " + name + " has the value \"" + raw +
             "\", which is not valid here; using the default " + ToText(default_value));
    return {default_value, true};
  }
  if (min_value != nullptr && (value < *min_value || value > *max_value)) {
    WarnOnce("Environment variable " + name + " = " + ToText(value) + " is outside the range [" +
             ToText(*min_value) + ", " + ToText(*max_value) + "]; using the default " +
             ToText(default_value));
    return {default_value, true};
  }
  return {value, true};
}

}  // namespace

template <typename T>
std::pair<T, bool> getenv_by_type(const std::string& name, const T& default_value) {
  return Read<T>(name, default_value, nullptr, nullptr);
}

template <typename T>
std::pair<T, bool> getenv_by_type(const std::string& name, const T& default_value,
                                  const T& min_value, const T& max_value) {
  return Read<T>(name, default_value, &min_value, &max_value);
}

#define CORVANE_ENV_FLAGS_DEFINE(T) \
  template std::pair<T, bool> getenv_by_type<T>(const std::string&, const T&);
#define CORVANE_ENV_FLAGS_DEFINE_RANGE(T) \
  template std::pair<T, bool> getenv_by_type<T>(const std::string&, const T&, const T&, const T&);
CORVANE_ENV_FLAGS_DEFINE(bool)
CORVANE_ENV_FLAGS_DEFINE(std::string)
CORVANE_ENV_FLAGS_DEFINE(int)
CORVANE_ENV_FLAGS_DEFINE(long)
CORVANE_ENV_FLAGS_DEFINE(long long)
CORVANE_ENV_FLAGS_DEFINE(unsigned)
CORVANE_ENV_FLAGS_DEFINE(unsigned long)
CORVANE_ENV_FLAGS_DEFINE(unsigned long long)
CORVANE_ENV_FLAGS_DEFINE(float)
CORVANE_ENV_FLAGS_DEFINE(double)
CORVANE_ENV_FLAGS_DEFINE_RANGE(int)
CORVANE_ENV_FLAGS_DEFINE_RANGE(long)
CORVANE_ENV_FLAGS_DEFINE_RANGE(long long)
CORVANE_ENV_FLAGS_DEFINE_RANGE(unsigned)
CORVANE_ENV_FLAGS_DEFINE_RANGE(unsigned long)
CORVANE_ENV_FLAGS_DEFINE_RANGE(unsigned long long)
CORVANE_ENV_FLAGS_DEFINE_RANGE(float)
CORVANE_ENV_FLAGS_DEFINE_RANGE(double)

}  // namespace env_flags
