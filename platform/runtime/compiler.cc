// Compilation of a graph snapshot into a Recipe (see recipe.h for what it decides), the
// graph-symbol files written when GRAPH_VISUALIZATION is on, and the build log.
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <set>
#include <sstream>
#include <thread>

#include "engine_kernels.h"
#include "faults.h"
#include "kvusim/output_file.h"
#include "log.h"
#include "recipe.h"
#include "runtime.h"
#include "workspace_plan.h"

namespace kvusim {
namespace {

uint64_t AlignUp(uint64_t value, uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// No tensor, section or workspace may be larger: beyond it byte counts could wrap around.
constexpr uint64_t kMaxBytes = uint64_t{1} << 48;

// Bytes of a shape in a type; false when they exceed kMaxBytes.
bool BytesOf(const Shape& shape, crvDataType type, uint64_t* bytes) {
  const uint64_t n = shape.NumElements();
  if (type == crvDataTypeInt4 || type == crvDataTypeUint4) {
    *bytes = n / 2 + (n & 1);
  } else if (__builtin_mul_overflow(n, uint64_t{kernels::ElementSize(type)}, bytes)) {
    return false;
  }
  return *bytes <= kMaxBytes;
}

bool SameRankAndWithin(const Shape& min, const Shape& max) {
  if (min.rank != max.rank) return false;
  for (uint32_t i = 0; i < kernels::kMaxDims; ++i) {
    if (min.dims[i] > max.dims[i]) return false;
  }
  return true;
}

std::string NodeLabel(const NodeIr& node) { return "node '" + node.name + "' (" + node.guid + ")"; }

// Orders the nodes; false when the dependencies form a cycle.
bool OrderNodes(const GraphIr& ir, std::vector<std::vector<uint32_t>>* successors,
                std::vector<uint32_t>* order) {
  const size_t n = ir.nodes.size();
  successors->assign(n, {});
  std::vector<uint32_t> indegree(n, 0);
  auto edge = [&](uint32_t from, uint32_t to) {
    if (from == to) return;
    (*successors)[from].push_back(to);
    ++indegree[to];
  };
  // Data edges, per tensor: writers in insertion order, then every pure reader after the last
  // writer. A node that reads and writes a tensor (in place) counts as a writer.
  std::vector<std::vector<uint32_t>> writers(ir.tensors.size());
  std::vector<std::vector<uint32_t>> readers(ir.tensors.size());
  for (uint32_t v = 0; v < n; ++v) {
    for (int32_t t : ir.nodes[v].outputs) {
      if (writers[t].empty() || writers[t].back() != v) writers[t].push_back(v);
    }
  }
  for (uint32_t v = 0; v < n; ++v) {
    for (int32_t t : ir.nodes[v].inputs) {
      if (t < 0) continue;
      const auto& w = writers[t];
      if (std::find(w.begin(), w.end(), v) != w.end()) continue;
      if (readers[t].empty() || readers[t].back() != v) readers[t].push_back(v);
    }
  }
  for (size_t t = 0; t < ir.tensors.size(); ++t) {
    const auto& w = writers[t];
    for (size_t i = 1; i < w.size(); ++i) edge(w[i - 1], w[i]);
    if (!w.empty()) {
      for (uint32_t r : readers[t]) edge(w.back(), r);
    }
  }
  for (const auto& d : ir.dependencies) edge(d.first, d.second);

  // Kahn's algorithm, always taking the earliest inserted ready node: a stable order.
  std::priority_queue<uint32_t, std::vector<uint32_t>, std::greater<uint32_t>> ready;
  for (uint32_t v = 0; v < n; ++v) {
    if (indegree[v] == 0) ready.push(v);
  }
  order->clear();
  while (!ready.empty()) {
    const uint32_t v = ready.top();
    ready.pop();
    order->push_back(v);
    for (uint32_t s : (*successors)[v]) {
      if (--indegree[s] == 0) ready.push(s);
    }
  }
  return order->size() == n;
}

// KVUSIM_STRICT: nodes that touch one storage unit (at least one of them writing) must be
// ordered by a path of dependencies, else the recipe's result depends on an order nobody asked
// for. Returns the offending pair's description, or empty.
std::string FindUnorderedSectionAccess(const GraphIr& ir, const std::vector<int32_t>& unit_of,
                                       const std::vector<std::vector<uint32_t>>& successors,
                                       const std::vector<uint32_t>& order) {
  const size_t n = ir.nodes.size();
  // reach[v]: nodes reachable from v, as bit words; filled in reverse execution order.
  const size_t words = (n + 63) / 64;
  std::vector<std::vector<uint64_t>> reach(n, std::vector<uint64_t>(words, 0));
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const uint32_t v = *it;
    for (uint32_t s : successors[v]) {
      reach[v][s / 64] |= uint64_t{1} << (s % 64);
      for (size_t w = 0; w < words; ++w) reach[v][w] |= reach[s][w];
    }
  }
  auto reaches = [&](uint32_t a, uint32_t b) { return (reach[a][b / 64] >> (b % 64)) & 1; };
  // unit -> (node, writes)
  std::map<int32_t, std::vector<std::pair<uint32_t, bool>>> touches;
  for (uint32_t v = 0; v < n; ++v) {
    for (int32_t t : ir.nodes[v].inputs) {
      if (t >= 0 && unit_of[t] >= 0) touches[unit_of[t]].emplace_back(v, false);
    }
    for (int32_t t : ir.nodes[v].outputs) {
      if (unit_of[t] >= 0) touches[unit_of[t]].emplace_back(v, true);
    }
  }
  for (const auto& entry : touches) {
    const auto& list = entry.second;
    for (size_t i = 0; i < list.size(); ++i) {
      for (size_t j = i + 1; j < list.size(); ++j) {
        const uint32_t a = list[i].first;
        const uint32_t b = list[j].first;
        if (a == b || !(list[i].second || list[j].second)) continue;
        if (!reaches(a, b) && !reaches(b, a)) {
          return NodeLabel(ir.nodes[a]) + " and " + NodeLabel(ir.nodes[b]) +
                 " touch one memory section with no dependency between them";
        }
      }
    }
  }
  return std::string();
}

// Storage a launch gives from its workspace: tensors outside any unit (workspace_offset), and
// units that are not persistent or hold constants (unit.workspace_offset). Each takes bytes from
// the first node that touches it to the last; writing constants and host-to-device values at
// the start of each launch touches them at position 0. What must keep its bytes for the whole
// launch (external tensors, whose own events and records a caller may use, and persistent
// units, which hold variables) lives throughout and shares nothing.
bool PlanRecipeWorkspace(const std::vector<RecipeNode>& nodes,
                         const std::vector<FusedGroup>& groups,
                         const std::vector<ConvFold>& folds, std::vector<RecipeTensor>* tensors_ptr,
                         std::vector<StorageUnit>* units_ptr, WorkspaceFigures* figures) {
  std::vector<RecipeTensor>& tensors = *tensors_ptr;
  std::vector<StorageUnit>& units = *units_ptr;
  const size_t num_tensors = tensors.size();
  const uint32_t end = nodes.empty() ? 0 : static_cast<uint32_t>(nodes.size() - 1);
  constexpr uint32_t kNone = ~0u;

  // The old layout's figure: every slot of its own, one after the other.
  uint64_t without_reuse = 0;
  bool bump_too_large = false;
  auto bump = [&](uint64_t bytes) {
    without_reuse = AlignUp(without_reuse, kWorkspaceAlignment) + bytes;
    bump_too_large = bump_too_large || without_reuse > kMaxBytes;
  };
  auto own_slot = [&](const RecipeTensor& t) { return t.HasData() && t.unit < 0; };
  auto unit_in_workspace = [&](const StorageUnit& unit) {
    if (!unit.persistent) return true;
    for (int32_t i : unit.tensors) {
      if (tensors[i].host_data != nullptr) return true;
    }
    return false;
  };
  for (const RecipeTensor& t : tensors) {
    if (own_slot(t)) bump(t.max_bytes);
    if (bump_too_large) return false;
  }
  for (const StorageUnit& unit : units) {
    if (unit_in_workspace(unit)) bump(unit.size);
    if (bump_too_large) return false;
  }

  // Lives of the tensors, as node positions.
  std::vector<uint32_t> first(num_tensors, kNone), last(num_tensors, 0);
  std::vector<uint32_t> last_write(num_tensors, 0), writes(num_tensors, 0);
  auto touch = [&](int32_t t, uint32_t pos) {
    if (first[t] == kNone) first[t] = pos;
    last[t] = std::max(last[t], pos);
  };
  for (uint32_t pos = 0; pos < nodes.size(); ++pos) {
    for (int32_t t : nodes[pos].inputs) {
      if (t >= 0) touch(t, pos);
    }
    for (int32_t t : nodes[pos].outputs) {
      touch(t, pos);
      last_write[t] = pos;
      ++writes[t];
    }
  }
  // A fused group runs block by block: what it keeps in memory is live for the whole group
  // (its tensors interleave there), and its one-element nodes run before its blocks. Only
  // values that never leave the group keep their own lives (blocks hold them in scratch).
  // `first` and `last` stay the lives node by node: an output that takes its dying input's very
  // elements is safe in blocks too, each block reading its elements before writing them.
  std::vector<uint32_t> live_first = first, live_last = last;
  std::vector<bool> hoisted(nodes.size(), false);
  for (const FusedGroup& group : groups) {
    for (size_t k = 0; k < group.tensors.size(); ++k) {
      if (group.internal[k]) continue;
      const int32_t t = group.tensors[k];
      live_first[t] = std::min(live_first[t], group.first);
      live_last[t] = std::max(live_last[t], group.end - 1);
    }
    for (uint32_t pos = group.first; pos < group.end; ++pos) {
      hoisted[pos] = group.hoisted[pos - group.first];
    }
  }

  // A folded convolution reads the batch norm's per-channel inputs and writes the folded output
  // at its own position; the inner values keep their lives for a launch that runs the nodes one
  // by one.
  // Their outputs take no input's bytes in place: the folded output is written before the
  // inputs it would take (a residual among them) are read.
  std::vector<bool> folded(nodes.size(), false);
  for (const ConvFold& fold : folds) {
    std::vector<int32_t> held(nodes[fold.norm].inputs.begin() + 1, nodes[fold.norm].inputs.end());
    held.push_back(fold.out);
    if (fold.residual >= 0) held.push_back(fold.residual);
    for (int32_t t : held) {
      live_first[t] = std::min(live_first[t], fold.conv);
      live_last[t] = std::max(live_last[t], fold.last);
    }
    for (int32_t pos : {static_cast<int32_t>(fold.norm), fold.add_pos, fold.activation_pos}) {
      if (pos >= 0) folded[pos] = true;
    }
  }

  // Buffers: one per workspace tensor and unit, until a node's output joins a dying input.
  struct Buffer {
    WorkspaceBuffer life;
    bool mergeable = true;    // may take a node's output in place
    uint32_t last_write = 0;  // last position any of its tensors is written
    uint32_t last_use = 0;    // last position a node touches any of its tensors
  };
  std::vector<Buffer> buffers;
  std::vector<int32_t> buffer_of(num_tensors, -1);
  std::vector<int32_t> buffer_of_unit(units.size(), -1);
  auto add = [&](uint64_t bytes, uint32_t from, uint32_t to, bool mergeable, uint32_t wrote,
                 uint32_t used) {
    buffers.push_back({{bytes, from, std::max(from, to)}, mergeable, wrote, used});
    return static_cast<int32_t>(buffers.size() - 1);
  };
  for (size_t i = 0; i < num_tensors; ++i) {
    const RecipeTensor& t = tensors[i];
    if (!own_slot(t)) continue;
    const bool starts_filled = t.host_data != nullptr || t.type == HOST_TO_DEVICE_TENSOR;
    if (t.external) {
      buffer_of[i] = add(t.max_bytes, 0, end, false, end, end);
    } else if (first[i] != kNone || starts_filled) {
      const uint32_t from = starts_filled || first[i] == kNone ? 0 : live_first[i];
      const uint32_t to = first[i] == kNone ? 0 : live_last[i];
      buffer_of[i] = add(t.max_bytes, from, to, !starts_filled, last_write[i],
                         first[i] == kNone ? 0 : last[i]);
    }  // else nothing touches it: it needs no memory
  }
  for (size_t u = 0; u < units.size(); ++u) {
    const StorageUnit& unit = units[u];
    if (!unit_in_workspace(unit)) continue;
    uint32_t from = kNone, to = 0;
    bool whole = unit.persistent;
    for (int32_t i : unit.tensors) {
      whole = whole || tensors[i].external;
      if (tensors[i].host_data != nullptr) from = 0;
      if (first[i] != kNone) {
        from = std::min(from, live_first[i]);
        to = std::max(to, live_last[i]);
      }
    }
    if (whole) {
      from = 0;
      to = end;
    }
    if (from == kNone) from = 0;  // nothing touches it (and it holds no constants)
    buffer_of_unit[u] = add(unit.size, from, to, false, end, end);
  }

  // In place: a node's output takes the buffer of an input whose life ends at that node, where
  // the node allows it: an elementwise node (each element read before it is written; not one run
  // ahead of its group's blocks) over the same elements, or the input a kernel updates in place
  // (exactly: same type and dimensions; a relabelling, same bytes). A relabelling's output may
  // also take an input that lives on, when neither is written again: both then hold the same
  // bytes for their readers.
  std::vector<uint32_t> taken_at(buffers.size(), kNone);
  for (uint32_t pos = 0; pos < nodes.size(); ++pos) {
    const RecipeNode& node = nodes[pos];
    const kernels::KernelDef& def = *node.kernel.def;
    if (folded[pos]) continue;
    for (size_t k = 0; k < node.outputs.size(); ++k) {
      const int32_t o = node.outputs[k];
      const int32_t ob = buffer_of[o];
      if (ob < 0 || !buffers[ob].mergeable || first[o] != pos || writes[o] != 1) continue;
      if (std::find(node.inputs.begin(), node.inputs.end(), o) != node.inputs.end()) continue;
      const RecipeTensor& out = tensors[o];
      for (size_t j = 0; j < node.inputs.size(); ++j) {
        const int32_t i = node.inputs[j];
        if (i < 0 || buffer_of[i] < 0) continue;
        const int32_t ib = buffer_of[i];
        Buffer& b = buffers[ib];
        if (!b.mergeable || taken_at[ib] == pos) continue;
        if (std::find(node.outputs.begin(), node.outputs.end(), i) != node.outputs.end()) continue;
        const RecipeTensor& in = tensors[i];
        const bool dies = b.last_use == pos;
        bool fits = false;
        if (def.prepare_chunks && !hoisted[pos]) {
          fits = dies && kernels::ElementSize(in.data_type) == kernels::ElementSize(out.data_type) &&
                 in.max_shape.SameDims(out.max_shape);
        }
        if (!fits && k == 0 && static_cast<int32_t>(j) == def.in_place_input) {
          if (def.in_place_relabels) {
            fits = in.max_bytes == out.max_bytes && (dies || b.last_write < pos);
          } else {
            fits = dies && in.data_type == out.data_type && in.max_shape.SameDims(out.max_shape);
          }
        }
        if (!fits) continue;
        b.life.first = std::min(b.life.first, buffers[ob].life.first);
        b.life.last = std::max(b.life.last, buffers[ob].life.last);
        b.last_use = std::max(b.last_use, buffers[ob].last_use);
        b.life.bytes = std::max(b.life.bytes, buffers[ob].life.bytes);
        b.last_write = std::max(b.last_write, buffers[ob].last_write);
        buffers[ob].life.bytes = 0;  // empty: joins nothing, takes no bytes
        buffers[ob].mergeable = false;
        buffer_of[o] = ib;
        taken_at[ib] = pos;
        break;
      }
    }
  }

  std::vector<WorkspaceBuffer> lives;
  lives.reserve(buffers.size());
  for (const Buffer& b : buffers) lives.push_back(b.life);
  const WorkspacePlan plan = PlanWorkspace(lives, kWorkspaceAlignment, kMaxBytes);
  if (plan.too_large) return false;
  for (size_t i = 0; i < num_tensors; ++i) {
    if (buffer_of[i] >= 0) tensors[i].workspace_offset = plan.offsets[buffer_of[i]];
  }
  for (size_t u = 0; u < units.size(); ++u) {
    if (buffer_of_unit[u] >= 0) units[u].workspace_offset = plan.offsets[buffer_of_unit[u]];
  }
  figures->size = plan.size;
  figures->peak_live = plan.peak_live;
  figures->without_reuse = without_reuse;
  return true;
}

bool StrictMode() {
  std::shared_ptr<const SimConfig> config = Runtime::Get().config();
  return config != nullptr && config->strict;
}

bool GraphVisualizationOn() {
  const char* text = getenv("GRAPH_VISUALIZATION");
  if (text == nullptr) return false;
  return strcmp(text, "1") == 0 || strcasecmp(text, "true") == 0 || strcasecmp(text, "yes") == 0 ||
         strcasecmp(text, "on") == 0;
}

}  // namespace

FaultPatternHit MatchFaultPatterns(const std::string& patterns, const std::string& recipe_name,
                                   const std::vector<std::string>& guids) {
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t end = patterns.find(';', start);
    if (end == std::string::npos) end = patterns.size();
    std::string pattern = patterns.substr(start, end - start);
    start = end + 1;
    const size_t first = pattern.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    pattern = pattern.substr(first, pattern.find_last_not_of(" \t") - first + 1);
    const std::string async = "@async";
    const bool on_stream = pattern.size() >= async.size() &&
                           pattern.compare(pattern.size() - async.size(), async.size(), async) == 0;
    if (on_stream) pattern.resize(pattern.size() - async.size());
    bool hit = false;
    if (pattern.compare(0, 7, "recipe:") == 0) {
      hit = GlobMatch(pattern.substr(7), recipe_name);
    } else {
      for (const std::string& guid : guids) hit = hit || GlobMatch(pattern, guid);
    }
    if (hit) return on_stream ? FaultPatternHit::kHitAsync : FaultPatternHit::kHit;
  }
  return FaultPatternHit::kNone;
}

bool GlobMatch(const std::string& pattern, const std::string& text) {
  // Iterative matching with backtracking to the last '*'.
  size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

crvStatus Compile(GraphIr ir, const std::string& name, bool from_file, std::shared_ptr<Recipe>* out,
                  std::string* error) {
  EnsureEngineKernels();
  auto recipe = std::shared_ptr<Recipe>(new Recipe);
  recipe->name_ = name;
  const size_t num_tensors = ir.tensors.size();

  // Tensors: shapes and constant data.
  std::vector<RecipeTensor>& tensors = recipe->tensors_;
  tensors.resize(num_tensors);
  for (size_t i = 0; i < num_tensors; ++i) {
    const TensorIr& ti = ir.tensors[i];
    RecipeTensor& t = tensors[i];
    t.id = ti.id;
    t.name = ti.name;
    t.type = ti.type;
    t.data_type = ti.data_type;
    t.min_shape = ti.min_shape;
    t.max_shape = ti.max_shape;
    t.external = ti.external;
    // The "dimensions" of an input-describing shape tensor are parameters (a range's start,
    // limit and delta): its two extremes need not be ordered slot by slot.
    if (t.type != INPUT_DESCRIBING_SHAPE_TENSOR && !SameRankAndWithin(t.min_shape, t.max_shape)) {
      *error = "tensor '" + t.name + "': minimum shape " + t.min_shape.DebugString() +
               " does not fit its maximum shape " + t.max_shape.DebugString();
      return crvStatusInvalidShape;
    }
    if (t.min_shape != t.max_shape) recipe->dynamic_ = true;
    if (t.HasData() && !BytesOf(t.max_shape, t.data_type, &t.max_bytes)) {
      *error = "tensor '" + t.name + "' of shape " + t.max_shape.DebugString() +
               " is larger than a device can hold";
      return crvStatusInvalidShape;
    }
    if (ti.has_host_data) {
      if (ti.host_size < t.max_bytes) {
        *error = "tensor '" + t.name + "': " + std::to_string(ti.host_size) +
                 " bytes of host data for " + std::to_string(t.max_bytes) + " bytes of tensor";
        return crvStatusInvalidArgument;
      }
      t.host_data = ti.HostData();
      t.host_size = ti.host_size;
    }
    if (!recipe->by_id_.emplace(t.id, static_cast<int32_t>(i)).second ||
        !recipe->by_name_.emplace(t.name, static_cast<int32_t>(i)).second) {
      *error = "tensor '" + t.name + "' (id " + std::to_string(t.id) + ") is not unique";
      return crvStatusInvalidArgument;
    }
  }

  // Nodes: kernels and checks.
  std::vector<kernels::ResolvedKernel> resolved(ir.nodes.size());
  for (size_t v = 0; v < ir.nodes.size(); ++v) {
    const NodeIr& node = ir.nodes[v];
    for (int32_t t : node.inputs) {
      if (t < -1 || t >= static_cast<int32_t>(num_tensors)) {
        *error = NodeLabel(node) + ": input tensor index out of range";
        return crvStatusInvalidArgument;
      }
    }
    for (int32_t t : node.outputs) {
      if (t < 0 || t >= static_cast<int32_t>(num_tensors)) {
        *error = NodeLabel(node) + ": output tensor index out of range";
        return crvStatusInvalidArgument;
      }
    }
    kernels::Status status = kernels::KernelRegistry::Global().Lookup(node.guid, &resolved[v]);
    if (!status.ok()) {
      *error = NodeLabel(node) + ": " + status.message;
      return status.code;
    }
    std::vector<kernels::TensorArg> in(node.inputs.size());
    std::vector<kernels::TensorArg> outs(node.outputs.size());
    auto describe = [&](int32_t index, kernels::TensorArg* arg) {
      if (index < 0) return;
      const RecipeTensor& t = tensors[index];
      arg->present = true;
      arg->type = t.data_type;
      arg->kind = t.type;
      arg->shape = t.max_shape;
    };
    for (size_t k = 0; k < in.size(); ++k) describe(node.inputs[k], &in[k]);
    for (size_t k = 0; k < outs.size(); ++k) describe(node.outputs[k], &outs[k]);
    kernels::NodeCall call;
    call.inputs = {in.data(), static_cast<uint32_t>(in.size())};
    call.outputs = {outs.data(), static_cast<uint32_t>(outs.size())};
    call.record = node.params.empty() ? nullptr : node.params.data();
    call.record_size = static_cast<uint32_t>(node.params.size());
    call.suffix_type = resolved[v].suffix_type;
    call.node_name = node.name.c_str();
    call.node_id = node.id;
    status = kernels::CheckNode(resolved[v], call);
    if (!status.ok()) {
      *error = status.message;  // names the node already
      return status.code;
    }
  }
  for (const auto& d : ir.dependencies) {
    if (d.first >= ir.nodes.size() || d.second >= ir.nodes.size()) {
      *error = "dependency on a node that does not exist";
      return crvStatusInvalidArgument;
    }
  }

  // Order.
  std::vector<std::vector<uint32_t>> successors;
  std::vector<uint32_t> order;
  if (!OrderNodes(ir, &successors, &order)) {
    std::vector<bool> placed(ir.nodes.size(), false);
    for (uint32_t v : order) placed[v] = true;
    const size_t stuck = std::find(placed.begin(), placed.end(), false) - placed.begin();
    *error = "the node dependencies form a cycle through " + NodeLabel(ir.nodes[stuck]);
    return crvStatusCompileFailed;
  }

  // Modelled compile time, only for compilations (a recipe read back from a file is not one).
  if (!from_file) {
    std::shared_ptr<const SimConfig> config = Runtime::Get().config();
    if (config != nullptr && config->compile_us_per_node > 0) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(config->compile_us_per_node * ir.nodes.size()));
    }
  }

  // Fault injection, after the checks so that a refused compile still validated the graph.
  if (!from_file) {
    const std::string patterns = Runtime::Instance().faults().Spec(FaultKind::kCompile);
    if (!patterns.empty()) {
      std::vector<std::string> guids;
      for (const NodeIr& node : ir.nodes) guids.push_back(node.guid);
      if (MatchFaultPatterns(patterns, name, guids) != FaultPatternHit::kNone) {
        *error = "compilation refused by KVUSIM_FAIL_COMPILE=\"" + patterns + "\"";
        return crvStatusCompileFailed;
      }
    }
  }

  // Storage units: one per section, or per group of sections.
  std::vector<int32_t> unit_of(num_tensors, -1);
  std::vector<StorageUnit>& units = recipe->units_;
  {
    std::map<std::pair<int, uint64_t>, int32_t> unit_by_key;
    for (size_t i = 0; i < num_tensors; ++i) {
      const TensorIr& ti = ir.tensors[i];
      // Host-to-device tensors always take a workspace slot of their own: each launch copies
      // their host values there.
      if (ti.section < 0 || !tensors[i].HasData() || ti.type == HOST_TO_DEVICE_TENSOR) continue;
      if (ti.section >= static_cast<int32_t>(ir.sections.size())) {
        *error = "tensor '" + ti.name + "': section index out of range";
        return crvStatusInvalidArgument;
      }
      const SectionIr& s = ir.sections[ti.section];
      const std::pair<int, uint64_t> key =
          s.group != 0 ? std::make_pair(0, s.group) : std::make_pair(1, uint64_t(ti.section));
      auto [it, added] = unit_by_key.emplace(key, static_cast<int32_t>(units.size()));
      if (added) units.emplace_back();
      StorageUnit& unit = units[it->second];
      unit.persistent = unit.persistent || s.persistent;
      if (ti.section_offset > kMaxBytes) {
        *error = "tensor '" + ti.name + "': section offset " + std::to_string(ti.section_offset) +
                 " is larger than a device can hold";
        return crvStatusInvalidArgument;
      }
      unit.size = std::max(unit.size, ti.section_offset + tensors[i].max_bytes);
      unit.tensors.push_back(static_cast<int32_t>(i));
      unit_of[i] = it->second;
      tensors[i].unit = it->second;
      tensors[i].unit_offset = ti.section_offset;
    }
  }

  if (StrictMode()) {
    const std::string problem = FindUnorderedSectionAccess(ir, unit_of, successors, order);
    if (!problem.empty()) {
      *error = "KVUSIM_STRICT: " + problem;
      return crvStatusCompileFailed;
    }
  }

  // Nodes in execution order.
  for (size_t pos = 0; pos < order.size(); ++pos) {
    const uint32_t v = order[pos];
    const NodeIr& node = ir.nodes[v];
    RecipeNode rn;
    rn.ir_index = v;
    rn.id = node.id;
    rn.guid = node.guid;
    rn.name = node.name;
    rn.kernel = resolved[v];
    rn.inputs = node.inputs;
    rn.outputs = node.outputs;
    for (int32_t t : node.inputs) {
      if (t < 0) continue;
      tensors[t].touched = true;
      if (tensors[t].unit >= 0) units[tensors[t].unit].touched = true;
    }
    for (int32_t t : node.outputs) {
      tensors[t].touched = true;
      tensors[t].last_writer = static_cast<int32_t>(pos);
      if (tensors[t].unit >= 0) units[tensors[t].unit].touched = true;
    }
    recipe->nodes_.push_back(std::move(rn));
  }

  // The recipe owns its snapshot; point into it only now that it no longer moves.
  recipe->ir_ = std::move(ir);
  for (size_t i = 0; i < num_tensors; ++i) {
    if (tensors[i].host_data != nullptr) tensors[i].host_data = recipe->ir_.tensors[i].HostData();
  }
  for (RecipeNode& rn : recipe->nodes_) rn.params = &recipe->ir_.nodes[rn.ir_index].params;
  {
    std::vector<bool> read(num_tensors, false);
    for (const RecipeNode& rn : recipe->nodes_) {
      for (int32_t t : rn.inputs) {
        if (t >= 0) read[t] = true;
      }
    }
    for (RecipeNode& rn : recipe->nodes_) {
      const uint32_t skippable = rn.kernel.def->skippable_outputs;
      for (size_t k = 0; k < rn.outputs.size() && k < 32; ++k) {
        const RecipeTensor& t = tensors[rn.outputs[k]];
        if ((skippable >> k & 1) && !read[rn.outputs[k]] && !t.external && t.unit < 0 &&
            t.host_data == nullptr) {
          rn.unread_outputs |= 1u << k;
        }
      }
    }
  }
  recipe->conv_folds_ = PlanConvFolds(recipe->nodes_, tensors);
  recipe->fold_at_.assign(recipe->nodes_.size(), -1);
  std::vector<bool> folded(recipe->nodes_.size(), false);
  for (size_t f = 0; f < recipe->conv_folds_.size(); ++f) {
    const ConvFold& fold = recipe->conv_folds_[f];
    recipe->fold_at_[fold.conv] = static_cast<int32_t>(f);
    for (int32_t pos : {static_cast<int32_t>(fold.norm), fold.add_pos, fold.activation_pos}) {
      if (pos >= 0) folded[pos] = true;
    }
  }
  recipe->fused_groups_ = PlanFusedGroups(recipe->nodes_, tensors, &folded);
  recipe->group_at_.assign(recipe->nodes_.size(), -1);
  for (size_t g = 0; g < recipe->fused_groups_.size(); ++g) {
    recipe->group_at_[recipe->fused_groups_[g].first] = static_cast<int32_t>(g);
  }


  // Workspace, planned by liveness over the execution order (workspace_plan.h).
  if (!PlanRecipeWorkspace(recipe->nodes_, recipe->fused_groups_, recipe->conv_folds_,
                           &recipe->tensors_,
                           &recipe->units_, &recipe->workspace_)) {
    *error = "the workspace of recipe \"" + name + "\" is larger than a device can hold";
    return crvStatusInvalidShape;
  }

  if (!from_file && GraphVisualizationOn()) WriteGraphSymbolFiles(*recipe);
  *out = std::move(recipe);
  return crvStatusSuccess;
}

// ---------------------------------------------------------------------------------------------
// Graph-symbol files: text GraphDefs of the graph before and after ordering.
// ---------------------------------------------------------------------------------------------
namespace {

const char* DataTypeEnumName(crvDataType type) {
  switch (type) {
    case crvDataTypeInt8:
      return "DT_INT8";
    case crvDataTypeBf16:
      return "DT_BFLOAT16";
    case crvDataTypeFloat32:
      return "DT_FLOAT";
    case crvDataTypeInt16:
      return "DT_INT16";
    case crvDataTypeInt32:
      return "DT_INT32";
    case crvDataTypeUint8:
      return "DT_UINT8";
    case crvDataTypeFloat16:
      return "DT_HALF";
    case crvDataTypeUint16:
      return "DT_UINT16";
    case crvDataTypeUint32:
      return "DT_UINT32";
    case crvDataTypeInt64:
      return "DT_INT64";
    case crvDataTypeUint64:
      return "DT_UINT64";
    default:
      return "DT_INVALID";
  }
}

// A protocol-buffer text string literal.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7f) {
      char octal[5];
      snprintf(octal, sizeof(octal), "\\%03o", c);
      out += octal;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

// Node names as the symbol files show them: unique, never empty.
std::vector<std::string> DisplayNames(const GraphIr& ir) {
  std::vector<std::string> names(ir.nodes.size());
  std::map<std::string, int> seen;
  for (size_t v = 0; v < ir.nodes.size(); ++v) {
    const NodeIr& node = ir.nodes[v];
    std::string base = node.name.empty() ? node.guid + "_" + std::to_string(node.id) : node.name;
    const int count = seen[base]++;
    names[v] = count == 0 ? base : base + "_" + std::to_string(count);
  }
  return names;
}

void WriteNode(std::ostream& out, const std::string& name, const NodeIr& node,
               const std::vector<std::string>& inputs, crvDataType type) {
  out << "node {\n  name: " << Quote(name) << "\n  op: " << Quote(node.guid) << "\n";
  for (const std::string& input : inputs) out << "  input: " << Quote(input) << "\n";
  out << "  attr {\n    key: \"T\"\n    value {\n      type: " << DataTypeEnumName(type)
      << "\n    }\n  }\n}\n";
}

crvDataType NodeType(const Recipe& recipe, const NodeIr& node) {
  if (!node.outputs.empty()) return recipe.tensors()[node.outputs[0]].data_type;
  for (int32_t t : node.inputs) {
    if (t >= 0) return recipe.tensors()[t].data_type;
  }
  return crvDataTypeInvalid;
}

}  // namespace

void WriteGraphSymbolFiles(const Recipe& recipe) {
  const GraphIr& ir = recipe.ir();
  const std::vector<std::string> names = DisplayNames(ir);
  std::vector<std::vector<uint32_t>> writers(ir.tensors.size());
  for (size_t v = 0; v < ir.nodes.size(); ++v) {
    for (int32_t t : ir.nodes[v].outputs) writers[t].push_back(static_cast<uint32_t>(v));
  }

  // Before ordering: insertion order; inputs name every other writer of each input.
  std::ostringstream pre;
  for (size_t v = 0; v < ir.nodes.size(); ++v) {
    const NodeIr& node = ir.nodes[v];
    std::vector<std::string> inputs;
    for (int32_t t : node.inputs) {
      if (t < 0) continue;
      for (uint32_t w : writers[t]) {
        if (w == v) continue;
        if (std::find(inputs.begin(), inputs.end(), names[w]) == inputs.end()) {
          inputs.push_back(names[w]);
        }
      }
    }
    WriteNode(pre, names[v], node, inputs, NodeType(recipe, node));
  }

  // After ordering: execution order; inputs name the last writer before the node, explicit
  // dependencies appear as "^name".
  std::ostringstream post;
  std::vector<int32_t> last_writer(ir.tensors.size(), -1);
  for (const RecipeNode& rn : recipe.nodes()) {
    const NodeIr& node = ir.nodes[rn.ir_index];
    std::vector<std::string> inputs;
    for (int32_t t : node.inputs) {
      if (t < 0 || last_writer[t] < 0) continue;
      const std::string& producer = names[last_writer[t]];
      if (std::find(inputs.begin(), inputs.end(), producer) == inputs.end()) {
        inputs.push_back(producer);
      }
    }
    for (const auto& d : ir.dependencies) {
      if (d.second == rn.ir_index) inputs.push_back("^" + names[d.first]);
    }
    WriteNode(post, names[rn.ir_index], node, inputs, NodeType(recipe, node));
    for (int32_t t : node.outputs) last_writer[t] = static_cast<int32_t>(rn.ir_index);
  }

  // In the working directory, often a shared one: what is planted at a name (a link, a FIFO,
  // a hard link, a file of another user) is refused, and that file left out.
  const std::string base = SanitizeFileName(recipe.name());
  for (const auto& file : {std::make_pair(base + "-PreGraph-symbol.pbtxt", pre.str()),
                           std::make_pair(base + "-PostGraph-symbol.pbtxt", post.str())}) {
    if (!WriteOutputFile(file.first, file.second)) {
      LogWarning("GRAPH_VISUALIZATION: cannot write the graph-symbol file \"%s\": %s",
                 file.first.c_str(), strerror(errno));
    }
  }
}

crvStatus WriteBuildLog(const Recipe& recipe, const char* path) {
  std::ostringstream out;
  out << "recipe " << recipe.name() << "\n";
  out << "workspace " << recipe.workspace_size() << " bytes"
      << (recipe.is_dynamic() ? ", dynamic shapes" : "") << (recipe.eager() ? ", eager" : "")
      << "\n";
  out << "workspace plan: " << recipe.workspace_figures().peak_live << " bytes peak live, "
      << recipe.workspace_figures().without_reuse << " bytes without reuse\n";
  out << "tensors:\n";
  for (const RecipeTensor& t : recipe.tensors()) {
    out << "  " << t.id << " '" << t.name << "' type " << t.type << " "
        << kernels::TypeName(t.data_type) << " min " << t.min_shape.DebugString() << " max "
        << t.max_shape.DebugString();
    if (t.unit >= 0) {
      const StorageUnit& unit = recipe.units()[t.unit];
      out << " section " << t.unit << (unit.persistent ? " (persistent)" : "") << " offset "
          << t.unit_offset;
    } else if (t.workspace_offset != kNoOffset) {
      out << " workspace offset " << t.workspace_offset;
    }
    if (t.external) out << " external";
    if (t.host_data != nullptr) out << " host data " << t.host_size << " bytes";
    out << "\n";
  }
  out << "nodes in execution order:\n";
  for (size_t pos = 0; pos < recipe.nodes().size(); ++pos) {
    const RecipeNode& n = recipe.nodes()[pos];
    out << "  " << pos << " '" << n.name << "' " << n.guid << " in [";
    for (size_t k = 0; k < n.inputs.size(); ++k) {
      out << (k ? " " : "")
          << (n.inputs[k] < 0 ? std::string("-") : recipe.tensors()[n.inputs[k]].name);
    }
    out << "] out [";
    for (size_t k = 0; k < n.outputs.size(); ++k) {
      out << (k ? " " : "") << recipe.tensors()[n.outputs[k]].name;
    }
    out << "] record " << n.params->size() << " bytes";
    if (!n.params->empty()) {
      out << ":";
      char hex[4];
      for (uint8_t b : *n.params) {
        snprintf(hex, sizeof(hex), " %02x", b);
        out << hex;
      }
    }
    out << "\n";
  }
  return WriteOutputFile(path, out.str()) ? crvStatusSuccess : crvStatusInvalidArgument;
}

}  // namespace kvusim
