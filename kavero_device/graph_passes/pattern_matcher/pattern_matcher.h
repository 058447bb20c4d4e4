// Applies one stage's ordered list of named pattern rewriters to a graph: for each rewriter the
// stage's selection names, it finds the next match of the rewriter's pattern, hands it to the
// rewriter, and searches again until the pattern matches nowhere it has not been offered; the
// graph's edges are checked after every rewriter.
//
// The search tries candidate roots in node-id order and, for one candidate, explores the
// alternatives of commutative and branch-down pattern nodes depth first; the first complete
// match wins. Within one Run the candidates come from an op-type index, and a candidate whose
// search failed is not searched again until a rewrite changes one of the nodes it looked at, so
// a long list of near misses costs one search each rather than one per rewrite.
//
// Switches: TF_ENABLE_PATTERN_MATCHER (wins when set) and TF_DISABLE_VORUDE turn the matcher
// off; TF_REWRITERS_CONFIG_FILE names a family of selection files, one per stage (see
// GetActiveRewritersIds).
//
// Thread-safety: a matcher is immutable after construction; Run changes only the graph it is
// given, which nobody else may use meanwhile.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_MATCHER_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_MATCHER_H_

#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_match.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_rewriter.h"
#include "tensorflow/core/graph/control_flow.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {

class PatternMatcher {
 public:
  struct PatternRewriterWithName {
    std::unique_ptr<PatternRewriter> rewriter;
    std::string name;  // the name the selection file and the logs use
  };
  // One entry of the rewriter list, for the selection file.
  struct AvailableRewriter {
    unsigned int id;     // position in the rewriter list
    unsigned int count;  // selection lines naming it
  };
  using SearchQueue = std::deque<std::pair<std::string, tensorflow::Node*>>;

  PatternMatcher(std::string stage_name, std::vector<PatternRewriterWithName> rewriters,
                 bool keep_replaced_names, bool remove_redundant_nodes);
  PatternMatcher(PatternMatcher&&) = default;
  virtual ~PatternMatcher() = default;

  virtual std::string GetStageName() const { return stage_name_; }
  virtual const std::vector<PatternRewriterWithName>& GetRewriters() const { return rewriters_; }

  // Runs the selected rewriters over the graph. `kvu_device` is the device assigned nodes must
  // be on to match; both names go to each rewrite. The first error of a search or a rewrite ends
  // the run (earlier rewrites stay). With `keep_replaced_names`, replaced nodes whose name a new
  // node took and that nothing consumes are removed at the end, so no two nodes share a name.
  tensorflow::Status Run(tensorflow::Graph* graph, const std::string& kvu_device,
                         const std::string& cpu_device);

  static bool IsDisabled();

  // The next match of `pattern` whose root key is not in `processed`; OK with an empty root key
  // when there is none. Errors: the pattern's own fault, a control-flow analysis failure, or an
  // input edge that a "*" pattern node asks for and the graph node lacks.
  static tensorflow::Status MatchWithPattern(const Pattern& pattern, tensorflow::Graph* graph,
                                             PatternMatch& match,
                                             const absl::flat_hash_set<std::string>& processed,
                                             const std::string& device);
  static std::string GetMatchedNodeKey(const PatternMatch& match, const tensorflow::Node* node);
  static bool IsNodeQueued(const SearchQueue& queue, const std::string& name);
  static bool IsNodeQueued(const SearchQueue& queue, const tensorflow::Node* node);

  // The ids of the rewriters to run, in order: every one once without a selection file, else
  // the file's choice; the file's problems go to the log and stderr, never into the result.
  std::vector<unsigned int> GetActiveRewritersIds();
  std::vector<AvailableRewriter> InitAvailableRewriters();
  std::string ReadConfigFile(const char* file_name, std::vector<AvailableRewriter>& available,
                             std::vector<unsigned int>& ids);
  void WriteLogFile(const char* file_name, const std::string& errors,
                    const std::vector<AvailableRewriter>& available,
                    const std::vector<unsigned int>& ids);

 private:
  std::string stage_name_;
  std::vector<PatternRewriterWithName> rewriters_;
  bool keep_replaced_names_;
  bool remove_redundant_nodes_;
};

// The frames around `frame`: it first, then its parent frames, the graph's source node last.
std::vector<tensorflow::Node*> ProduceFrameStackForMatch(
    const tensorflow::Node* frame, const std::vector<tensorflow::ControlFlowInfo>& info);

}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_PATTERN_MATCHER_H_
