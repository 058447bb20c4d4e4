// A boolean environment switch read on every call, for switches that tests and users flip at
// runtime and that sit on the per-op path.
//
//   if (!EnvSwitch("KAVERO_CACHING", true)) cache->Drop();
//
// Same answer as env_flags::getenv_by_type<bool>(name, default_value).first, without its cost
// for the common cases: no std::string is made for the name, the environment is read through
// LiveGetenv (no scan while it is unchanged), and an unset variable or one spelled exactly "0",
// "1", "true" or "false" is answered here. Any other text goes to env_flags, which accepts the
// other spellings and warns about invalid ones; its answer is kept per name and text, so an
// invalid value is warned about once, not at every call of a long job. Pass a string literal as
// the name.
#ifndef KAVERO_DEVICE_UTIL_ENV_SWITCH_H_
#define KAVERO_DEVICE_UTIL_ENV_SWITCH_H_

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "corvane_helpers/env_flags.h"
#include "kavero_device/util/live_getenv.h"

namespace tensorflow_kvu {

inline bool EnvSwitch(const char* name, bool default_value) {
  const char* text = LiveGetenv(name);
  if (text == nullptr) return default_value;
  if (std::strcmp(text, "1") == 0 || std::strcmp(text, "true") == 0) return true;
  if (std::strcmp(text, "0") == 0 || std::strcmp(text, "false") == 0) return false;
  static std::mutex mu;
  static auto* const answers = new std::map<std::pair<std::string, std::string>, bool>();
  const std::pair<std::string, std::string> key(std::string(name) + (default_value ? "=1" : "=0"),
                                                text);
  std::lock_guard<std::mutex> lock(mu);
  const auto found = answers->find(key);
  if (found != answers->end()) return found->second;
  const bool answer = env_flags::getenv_by_type<bool>(name, default_value).first;
  answers->emplace(key, answer);
  return answer;
}

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_ENV_SWITCH_H_
