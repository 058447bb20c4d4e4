// For tests of code that reads environment variables.
#ifndef KAVERO_DEVICE_UTIL_SCOPED_ENV_TESTING_H_
#define KAVERO_DEVICE_UTIL_SCOPED_ENV_TESTING_H_

#include <cstdlib>
#include <string>

#include "absl/types/optional.h"

namespace tensorflow_kvu {
namespace testing {

// Sets (or, with nullptr or nullopt, unsets) an environment variable for the scope; restores
// it after. The one such guard of the tests: two classes of this name would break the
// one-definition rule, and a build that does not inline picks one destructor for both.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = std::string(old);
    Apply(value);
  }
  ScopedEnv(const std::string& name, const absl::optional<std::string>& value)
      : ScopedEnv(name.c_str(), value ? value->c_str() : nullptr) {}
  ~ScopedEnv() { Apply(saved_ ? saved_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Apply(const char* value) {
    if (value != nullptr) {
      setenv(name_.c_str(), value, 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

  std::string name_;
  absl::optional<std::string> saved_;
};

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_SCOPED_ENV_TESTING_H_
