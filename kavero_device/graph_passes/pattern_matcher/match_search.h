// The search for one candidate root, shared by the matcher's static search and its run. Internal
// to the pattern matcher.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_MATCH_SEARCH_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_MATCH_SEARCH_H_

#include <string>
#include <vector>

#include "kavero_device/graph_passes/pattern_matcher/pattern.h"
#include "kavero_device/graph_passes/pattern_matcher/pattern_match.h"
#include "tensorflow/core/graph/control_flow.h"
#include "tensorflow/core/graph/graph.h"
#include "tensorflow/core/platform/status.h"

namespace tensorflow_kvu {
namespace match_search {

// Runs every search state of `candidate` (whose op is the root's). On a complete match sets
// `*matched` and fills `match` except its frame stack. `examined` receives the id of every graph
// node the states looked at: while none of them changes, the candidate fails again.
tensorflow::Status SearchCandidate(const Pattern& pattern, tensorflow::Graph* graph,
                                   tensorflow::Node* candidate, const std::string& device,
                                   PatternMatch& match, bool* matched, std::vector<int>* examined);

// Sets the match's frame stack from the root's frame.
void SetFrameStack(const std::vector<tensorflow::ControlFlowInfo>& info, PatternMatch& match);

}  // namespace match_search
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_MATCH_SEARCH_H_
