/*
 * Compiles user-written patterns with RE2 and searches text with them. Compile returns an object
 * only after the length check and RE2 both accept the pattern, so Search never meets an invalid
 * one.
 */
#include "kavero_device/util/user_pattern.h"

#include <utility>

#include "re2/re2.h"

namespace tensorflow_kvu {

std::unique_ptr<UserPattern> UserPattern::Compile(const std::string& pattern, size_t max_length,
                                                  std::string* error) {
  if (pattern.size() > max_length) {
    *error = "longer than " + std::to_string(max_length) + " characters";
    return nullptr;
  }
  re2::RE2::Options options;
  options.set_log_errors(false);  // the caller reports the error, naming its setting
  auto compiled = std::make_unique<re2::RE2>(pattern, options);
  if (!compiled->ok()) {
    *error = compiled->error();
    return nullptr;
  }
  // make_unique cannot reach the private constructor.
  return std::unique_ptr<UserPattern>(new UserPattern(pattern, std::move(compiled)));
}

UserPattern::UserPattern(std::string pattern, std::unique_ptr<re2::RE2> compiled)
    : pattern_(std::move(pattern)), compiled_(std::move(compiled)) {}

// Defined here because deleting the RE2 object needs its full type, which the header only
// forward-declares.
UserPattern::~UserPattern() = default;

bool UserPattern::Search(absl::string_view text) const {
  return re2::RE2::PartialMatch(text, *compiled_);
}

}  // namespace tensorflow_kvu
