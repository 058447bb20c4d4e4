// File names the stand-in derives from recipe, graph or cache-key names.
//
// Shared by the runtime (graph-symbol files) and the helper library (recipe-store entries) so
// that both name a recipe's files alike. A derived name never leaves the directory it is put in:
// every character outside [A-Za-z0-9._-] becomes '_', and a name that would be empty or start
// with '.' (hidden, "." or "..") gets a leading '_'.
#ifndef PLATFORM_INCLUDE_KVUSIM_FILE_NAME_H_
#define PLATFORM_INCLUDE_KVUSIM_FILE_NAME_H_

#include <string>

namespace kvusim {

inline std::string SanitizeFileName(const std::string& name) {
  std::string out;
  out.reserve(name.size() + 1);
  for (char c : name) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '_' || c == '-';
    out.push_back(keep ? c : '_');
  }
  if (out.empty() || out[0] == '.') out.insert(out.begin(), '_');
  return out;
}

}  // namespace kvusim

#endif  // PLATFORM_INCLUDE_KVUSIM_FILE_NAME_H_
