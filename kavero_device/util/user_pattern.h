// Regular expressions that users write in settings (TF_DONT_CLUSTER, the bfloat16 conversion's
// exceptions), matched against node names and op types while a graph is optimized.
//
// They are matched with RE2, whose time is linear in the text whatever the pattern: a pattern
// such as "(a+)+b" would hold a backtracking matcher for hours on a long node name. RE2 also
// parses without recursion, so no pattern can exhaust the optimizing thread's stack. Its syntax is
// the usual one (Perl's, as ECMAScript's for everything a name needs) without backreferences and
// lookaround, which it refuses as invalid.
//
// Thread-safety: a compiled pattern may be matched from several threads at once.
#ifndef KAVERO_DEVICE_UTIL_USER_PATTERN_H_
#define KAVERO_DEVICE_UTIL_USER_PATTERN_H_

#include <memory>
#include <string>

#include "absl/strings/string_view.h"

namespace re2 {
class RE2;
}

namespace tensorflow_kvu {

class UserPattern {
 public:
  // The compiled pattern, or null with the reason in `error` ("longer than <max_length>
  // characters", or RE2's own words such as "missing ): (a"). Longer patterns are refused before
  // compiling: each costs memory to compile, and the setting's own bound is far above what a
  // name filter needs.
  static std::unique_ptr<UserPattern> Compile(const std::string& pattern, size_t max_length,
                                              std::string* error);
  ~UserPattern();

  UserPattern(const UserPattern&) = delete;
  UserPattern& operator=(const UserPattern&) = delete;

  // Whether the pattern matches somewhere in `text`.
  bool Search(absl::string_view text) const;
  const std::string& pattern() const { return pattern_; }

 private:
  UserPattern(std::string pattern, std::unique_ptr<re2::RE2> compiled);

  std::string pattern_;
  std::unique_ptr<re2::RE2> compiled_;
};

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_UTIL_USER_PATTERN_H_
