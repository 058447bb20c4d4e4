// While-loop fixtures in GraphDef text, built the way TensorFlow's while_loop builds them:
// Enter -> Merge -> Switch (LoopCond) -> Identity -> body -> NextIteration, and Exit.
#ifndef KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_LOOP_FIXTURES_TESTING_H_
#define KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_LOOP_FIXTURES_TESTING_H_

#include <string>

#include "absl/strings/str_replace.h"

namespace tensorflow_kvu {
namespace testing {

// A loop named `p` over float tensor `input`; `body` reads "<p>/Identity" and its result is the
// node `body_out`. The loop's value leaves through "<p>/Exit".
inline std::string WhileLoop(const std::string& p, const std::string& input,
                             const std::string& body, const std::string& body_out) {
  constexpr char kLoop[] = R"(
node { name: '$p/Enter' op: 'Enter' input: '$in' $T
       attr { key: 'frame_name' value { s: '$p' } }
       attr { key: 'is_constant' value { b: false } }
       attr { key: 'parallel_iterations' value { i: 7 } } }
node { name: '$p/Merge' op: 'Merge' input: '$p/Enter' input: '$p/NextIteration' $T
       attr { key: 'N' value { i: 2 } } }
node { name: '$p/cond' op: 'Const' input: '^$p/Merge'
       attr { key: 'dtype' value { type: DT_BOOL } }
       attr { key: 'value' value { tensor { dtype: DT_BOOL tensor_shape {} bool_val: false } } } }
node { name: '$p/LoopCond' op: 'LoopCond' input: '$p/cond' }
node { name: '$p/Switch' op: 'Switch' input: '$p/Merge' input: '$p/LoopCond' $T }
node { name: '$p/Identity' op: 'Identity' input: '$p/Switch:1' $T }
$body
node { name: '$p/NextIteration' op: 'NextIteration' input: '$out' $T }
node { name: '$p/Exit' op: 'Exit' input: '$p/Switch' $T }
)";
  return absl::StrReplaceAll(kLoop, {{"$body", body},
                                     {"$out", body_out},
                                     {"$in", input},
                                     {"$p", p},
                                     {"$T", "attr { key: 'T' value { type: DT_FLOAT } }"}});
}

}  // namespace testing
}  // namespace tensorflow_kvu

#endif  // KAVERO_DEVICE_GRAPH_PASSES_PATTERN_MATCHER_LOOP_FIXTURES_TESTING_H_
