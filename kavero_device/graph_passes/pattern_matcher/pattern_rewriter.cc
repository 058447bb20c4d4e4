/*
 * Builds pattern nodes through setters that return the node for chaining, and runs a rewriter on a
 * match. The conditional rewriter puts a check ahead of the simple one, which logs and then
 * delegates.
 */
#include "kavero_device/graph_passes/pattern_matcher/pattern_rewriter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

namespace {
constexpr char kGrad[] = "grad";
}  // namespace

PatternNode::PatternNode(const std::string& name, const std::string& op,
                         std::initializer_list<std::string> inputs)
    : PatternMatcherNode(name, op, inputs) {}

PatternNode& PatternNode::SetBranchDown() {
  branch_down = true;
  return *this;
}

PatternNode& PatternNode::SetFwdOnly() {
  // Forward and backward limits sit in separate fields, so setting one does not clear the other.
  forbidden_substring = kGrad;
  return *this;
}

PatternNode& PatternNode::SetBwdOnly() {
  required_substring = kGrad;
  return *this;
}

bool PatternNode::IsPatternInput(int i) const { return inputs[i].idx == kPatternInputIdx; }

// Overwrites the input's previous idx with the marker that IsPatternInput tests; i must index an
// existing input.
void PatternNode::SetPatternInput(int i) { inputs[i].idx = kPatternInputIdx; }

std::string RewriterClassName(const PatternRewriter& rewriter) {
  const char* raw = typeid(rewriter).name();
  int status = 0;
  // __cxa_demangle allocates with malloc, hence std::free as the deleter.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled != nullptr ? demangled.get() : raw;
  // Keeps what follows the last "::": "tensorflow_kvu::testing::TestRewriter" has it at 23, so
  // substr(25) gives "TestRewriter".
  const size_t colons = name.rfind("::");
  return colons == std::string::npos ? name : name.substr(colons + 2);
}

tensorflow::Status SimplePatternRewriter::Rewrite(PatternMatch& match,
                                                  const std::string& kvu_device,
                                                  const std::string& cpu_device) {
  VLOG(4) << RewriterClassName(*this) << ": rewriting pattern for " << match.root_key;
  return rewriter().Rewrite(match, kvu_device, cpu_device);
}

tensorflow::Status ConditionalPatternRewriter::Rewrite(PatternMatch& match,
                                                       const std::string& kvu_device,
                                                       const std::string& cpu_device) {
  // A declined match also returns OK, so status alone cannot show whether a rewrite ran.
  if (!CheckCondition(match)) return tensorflow::Status::OK();
  return SimplePatternRewriter::Rewrite(match, kvu_device, cpu_device);
}

}  // namespace tensorflow_kvu
