// Indented, multi-line debug texts of containers and values for the verbose logs of the
// expression engine and of tensor preparation.
//
//   std::vector<int> dims{1, 2, 3};
//   VLOG(3) << "dims " << IterableDebugString(dims, prefix, "");   // "[size = 3] = [1, 2, 3]"
//   VLOG(3) << IterableDebugString(tensor_datas, prefix, "\n");    // one block per element
//
// Containers of arithmetic values or pointers print on one line: the size header and the
// elements (integers in decimal, bool as 0/1, pointers as addresses). With the lead-in "\n"
// that line stands on its own at the prefix's indentation; with an empty lead-in the caller
// embeds it in its own line. Containers of anything else print as a block: the size header,
// then each element's text one level deeper (NextLevelDebugPrefix), each closed by a
// "----------" line. An element is a record with a DebugString(prefix) member, a map entry
// (first/second lines) or a nested container of arithmetic values (one line of its own).
//
// The helpers only build strings; hash containers print in their iteration order.
#ifndef KAVERO_DEVICE_HELPERS_DEBUG_STRING_H_
#define KAVERO_DEVICE_HELPERS_DEBUG_STRING_H_

#include <stdio.h>

#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace corvane_helpers {

// The indentation of the next nesting level.
inline std::string NextLevelDebugPrefix(const std::string& prefix) { return prefix + "  "; }

// Whether T's elements print on one line (arithmetic values or pointers).
template <typename T>
struct IsArithOrPtr
    : std::integral_constant<bool, std::is_arithmetic<typename T::value_type>::value ||
                                       std::is_pointer<typename T::value_type>::value> {};

// The text of a scalar member: the lead-in followed by the value in decimal ("%d"). The prefix
// and the level are not used; they keep the call form of the other helpers.
template <typename T>
std::string ObjectDebugStringHelper(const T& value, const std::string& prefix, const char* lead_in,
                                    int level);

template <>
inline std::string ObjectDebugStringHelper<bool>(const bool& value, const std::string&,
                                                 const char* lead_in, int) {
  char text[4];
  snprintf(text, sizeof(text), "%d", value ? 1 : 0);
  return std::string(lead_in) + text;
}

template <>
inline std::string ObjectDebugStringHelper<int>(const int& value, const std::string&,
                                                const char* lead_in, int) {
  char text[16];
  snprintf(text, sizeof(text), "%d", value);
  return std::string(lead_in) + text;
}

template <typename T>
std::string IterableDebugString(const T& container, const std::string& prefix, const char* lead_in);

namespace debug_string_internal {

template <typename E, typename = void>
struct HasDebugString : std::false_type {};
template <typename E>
struct HasDebugString<E, decltype(void(std::declval<const E&>().DebugString(std::string())))>
    : std::true_type {};

template <typename E, typename = void>
struct IsContainer : std::false_type {};
template <typename E>
struct IsContainer<E, decltype(void(std::declval<const E&>().begin()),
                               void(std::declval<const E&>().end()),
                               void(std::declval<typename E::value_type>()))> : std::true_type {};

// One element of a one-line list. Character-sized integers print as numbers, bool as 0/1,
// pointers as untyped addresses.
template <typename V>
typename std::enable_if<std::is_arithmetic<V>::value>::type WriteScalar(std::ostream& out,
                                                                        const V& v) {
  out << +v;
}
template <typename V>
typename std::enable_if<std::is_pointer<V>::value>::type WriteScalar(std::ostream& out,
                                                                     const V& v) {
  out << static_cast<const void*>(v);
}

// The text of a map key or value at level `next`.
template <typename V>
typename std::enable_if<std::is_arithmetic<V>::value || std::is_pointer<V>::value,
                        std::string>::type
ValueText(const V& v, const std::string&) {
  std::ostringstream out;
  WriteScalar(out, v);
  return out.str();
}
template <typename V>
typename std::enable_if<IsContainer<V>::value && !HasDebugString<V>::value, std::string>::type
ValueText(const V& v, const std::string& next) {
  return IterableDebugString(v, next, "");
}
template <typename V>
typename std::enable_if<HasDebugString<V>::value, std::string>::type ValueText(
    const V& v, const std::string& next) {
  return v.DebugString(next);
}

// The text of one block element at level `next`; always starts with a newline.
template <typename E>
typename std::enable_if<HasDebugString<E>::value, std::string>::type ElementText(
    const E& e, const std::string& next) {
  return "\n" + e.DebugString(next);
}
template <typename K, typename V>
std::string ElementText(const std::pair<K, V>& entry, const std::string& next) {
  return "\n" + next + "first = " + ValueText(entry.first, next) + "\n" + next +
         "second = " + ValueText(entry.second, next) + "\n";
}
template <typename E>
typename std::enable_if<IsContainer<E>::value && !HasDebugString<E>::value, std::string>::type
ElementText(const E& e, const std::string& next) {
  return IterableDebugString(e, next, "\n");
}

template <typename T>
std::string OneLine(const T& container, const std::string& prefix, const char* lead_in) {
  const bool own_line = lead_in[0] != '\0';
  std::ostringstream out;
  out << lead_in;
  if (own_line) out << prefix;
  out << "[size = " << container.size() << "] = [";
  bool first = true;
  for (const auto& e : container) {
    if (!first) out << ", ";
    first = false;
    WriteScalar(out, static_cast<typename T::value_type>(e));
  }
  out << "]";
  if (own_line) out << "\n";
  return out.str();
}

template <typename T>
std::string Block(const T& container, const std::string& prefix, const char* lead_in) {
  const std::string next = NextLevelDebugPrefix(prefix);
  std::ostringstream out;
  out << lead_in << "[size = " << container.size() << "]";
  for (const auto& e : container) out << ElementText(e, next) << next << "----------";
  return out.str();
}

template <typename T>
std::string Iterable(const T& c, const std::string& prefix, const char* lead_in,
                     std::true_type /*one line*/) {
  return OneLine(c, prefix, lead_in);
}
template <typename T>
std::string Iterable(const T& c, const std::string& prefix, const char* lead_in,
                     std::false_type /*block*/) {
  return Block(c, prefix, lead_in);
}

}  // namespace debug_string_internal

// The debug text of `container` at indentation `prefix`, led in by `lead_in` ("" or "\n").
template <typename T>
std::string IterableDebugString(const T& container, const std::string& prefix,
                                const char* lead_in) {
  return debug_string_internal::Iterable(container, prefix, lead_in,
                                         std::integral_constant<bool, IsArithOrPtr<T>::value>());
}

}  // namespace corvane_helpers

#endif  // KAVERO_DEVICE_HELPERS_DEBUG_STRING_H_
