// Typed reading of environment variables.
//
//   auto flag = env_flags::getenv_by_type<bool>("TF_SOMETHING", false);
//   if (flag.second) { /* the variable was set */ }  use flag.first
//
//   auto limit = env_flags::getenv_by_type<uint64_t>("TF_LIMIT", 0, 1, 1 << 20);
//
// Every call reads the environment anew; callers that must see one value for the life of the
// process cache it themselves. The result is (value, was_set):
//   - variable absent: (default, false);
//   - variable set and valid: (its value, true);
//   - variable set but not parseable as T, or (for numbers) outside [min, max]: one WARNING
//     naming the variable on stderr, then (default, true);
//   - variable set to the empty string: set. For std::string the value is "", for other
//     types the empty text does not parse (WARNING, default).
// Booleans accept 1/0, true/false, yes/no and on/off in any letter case. Integers are decimal;
// a minus sign is refused for unsigned types. Surrounding blanks are ignored for every type
// except std::string, which is returned exactly as set.
//
// Supported T: bool, std::string, int, long, long long, unsigned, unsigned long,
// unsigned long long (so uint32_t, uint64_t, size_t, int64_t), float and double. The
// four-argument form is for the numeric types.
//
// Thread-safety: safe to call from any thread (as safe as getenv is against concurrent
// setenv, which is to say callers must not change the environment meanwhile).
#ifndef CORVANE_HELPERS_ENV_FLAGS_H_
#define CORVANE_HELPERS_ENV_FLAGS_H_

#include <string>
#include <utility>

namespace env_flags {

template <typename T>
std::pair<T, bool> getenv_by_type(const std::string& name, const T& default_value);

template <typename T>
std::pair<T, bool> getenv_by_type(const std::string& name, const T& default_value,
                                  const T& min_value, const T& max_value);

// A string variable with a literal default: getenv_by_type("X", "") yields std::string.
inline std::pair<std::string, bool> getenv_by_type(const std::string& name,
                                                   const char* default_value) {
  return getenv_by_type<std::string>(name, std::string(default_value));
}

#define CORVANE_ENV_FLAGS_DECLARE(T) \
  extern template std::pair<T, bool> getenv_by_type<T>(const std::string&, const T&);
#define CORVANE_ENV_FLAGS_DECLARE_RANGE(T)                                                     \
  extern template std::pair<T, bool> getenv_by_type<T>(const std::string&, const T&, const T&, \
                                                       const T&);
CORVANE_ENV_FLAGS_DECLARE(bool)
CORVANE_ENV_FLAGS_DECLARE(std::string)
CORVANE_ENV_FLAGS_DECLARE(int)
CORVANE_ENV_FLAGS_DECLARE(long)
CORVANE_ENV_FLAGS_DECLARE(long long)
CORVANE_ENV_FLAGS_DECLARE(unsigned)
CORVANE_ENV_FLAGS_DECLARE(unsigned long)
CORVANE_ENV_FLAGS_DECLARE(unsigned long long)
CORVANE_ENV_FLAGS_DECLARE(float)
CORVANE_ENV_FLAGS_DECLARE(double)
CORVANE_ENV_FLAGS_DECLARE_RANGE(int)
CORVANE_ENV_FLAGS_DECLARE_RANGE(long)
CORVANE_ENV_FLAGS_DECLARE_RANGE(long long)
CORVANE_ENV_FLAGS_DECLARE_RANGE(unsigned)
CORVANE_ENV_FLAGS_DECLARE_RANGE(unsigned long)
CORVANE_ENV_FLAGS_DECLARE_RANGE(unsigned long long)
CORVANE_ENV_FLAGS_DECLARE_RANGE(float)
CORVANE_ENV_FLAGS_DECLARE_RANGE(double)
#undef CORVANE_ENV_FLAGS_DECLARE
#undef CORVANE_ENV_FLAGS_DECLARE_RANGE

}  // namespace env_flags

// The helper library's own code and callers that prefer the qualified name use this alias.
namespace corvane_helpers {
namespace env_flags = ::env_flags;
}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_ENV_FLAGS_H_
