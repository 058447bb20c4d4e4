// The bases of every rewrite a pattern matcher applies. The matcher asks a rewriter for its
// pattern, matches it, and hands each match to `Rewrite` with the session's accelerator and CPU
// device names.
//
//   SimplePatternRewriter: a pattern and a `Rewriter` built by the derived constructor; the
//     default rewrite applies the `Rewriter`.
//   ConditionalPatternRewriter: the same, after `CheckCondition` accepted the match (a refused
//     match is left unchanged and is not offered again in that run).
//
// Thread-safety: rewriters are immutable after construction; all per-match state lives in the
// `PatternMatch`.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_REWRITER_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_REWRITER_H_

#include <string>

#include "kavero_device/graph_passes/pattern_matcher/pattern.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_match.h"
#include "kavero_device/graph_passes/pattern_matcher/rewriter.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class PatternRewriter {
 public:
  virtual ~PatternRewriter() = default;
  virtual tensorflow::Status Rewrite(PatternMatch& match, const std::string& kvu_device,
                                     const std::string& cpu_device) = 0;
  virtual const Pattern& pattern() const = 0;
};

class SimplePatternRewriter : public PatternRewriter {
 public:
  SimplePatternRewriter(Pattern pattern, Rewriter rewriter)
      : pattern_(std::move(pattern)), rewriter_(std::move(rewriter)) {}

  // Logs "<class>: rewriting pattern for <root key>" at level 4, then applies rewriter().
  tensorflow::Status Rewrite(PatternMatch& match, const std::string& kvu_device,
                             const std::string& cpu_device) override;
  const Pattern& pattern() const override { return pattern_; }
  virtual Rewriter& rewriter() { return rewriter_; }

 private:
  Pattern pattern_;
  Rewriter rewriter_;
};

class ConditionalPatternRewriter : public SimplePatternRewriter {
 public:
  using SimplePatternRewriter::SimplePatternRewriter;

  tensorflow::Status Rewrite(PatternMatch& match, const std::string& kvu_device,
                             const std::string& cpu_device) override;
  // True when the match may be rewritten.
  virtual bool CheckCondition(PatternMatch& match) = 0;
};

// The last "::" piece of the demangled name of the object's dynamic type ("GeluRewriterFwd").
std::string RewriterClassName(const PatternRewriter& rewriter);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_REWRITER_H_
