#include "kavero_device/graph_passes/pattern_matcher/pattern_matcher_node.h"

#include <cctype>
#include <limits>
#include <utility>

#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

constexpr int32_t PatternMatcherNode::kPatternInputIdx;

namespace {

// A base-10 signed 32-bit port with optional blanks around it and a sign. False when the text
// is not such a number; `port` then holds the value of the leading digits (the largest value on
// overflow, 0 without digits).
bool ParsePort(const std::string& text, int32_t* port) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  const size_t first_digit = i;
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > std::numeric_limits<int32_t>::max() + int64_t{negative}) {
      overflow = true;
      value = std::numeric_limits<int32_t>::max();
    }
  }
  const bool digits = i > first_digit;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  if (overflow) {
    *port = std::numeric_limits<int32_t>::max();
    return false;
  }
  *port = static_cast<int32_t>(negative ? -value : value);
  return digits && i == text.size();
}

}  // namespace

PatternMatcherNode::PatternMatcherNode(std::string name, std::string op,
                                       std::initializer_list<std::string> input_texts)
    : name(std::move(name)), op(std::move(op)) {
  for (const std::string& text : input_texts) {
    NodeIdx input;
    const size_t colon = text.find(':');
    input.name = text.substr(0, colon);
    if (colon != std::string::npos) {
      const size_t second = text.find(':', colon + 1);
      const std::string port = text.substr(
          colon + 1, second == std::string::npos ? std::string::npos : second - colon - 1);
      if (!port.empty() && !ParsePort(port, &input.idx)) {
        VLOG(0) << "Invalid idx in " << text;
      }
    }
    if (!input.name.empty() && input.name[0] == '^') {
      input.control = true;
      input.name.erase(0, 1);
    }
    inputs.push_back(std::move(input));
  }
}

}  // namespace tensorflow_kvu
