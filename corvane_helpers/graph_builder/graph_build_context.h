// The build context of one graph build: everything a kernel needs while it adds its nodes to a
// runtime graph, and everything the build leaves behind for the compiler.
//
//   graph_build_context ctx(graph, groups, CompilationPass::static_pass, nullptr, names, nullptr);
//   tensor_builder_base desc(shape, crvDataTypeFloat32);
//   auto t = ctx.create_tensor(desc);             // named, created in the runtime, stored
//   const auto* rec = ctx.StoreParams(record);    // stable address for graph::add_node
//   graph.add_node({in.get_handle()}, {t->get().get_handle()}, rec, sizeof(*rec), "x_f32",
//   nullptr);
//
// Stores. The tensor store holds the build's runtime tensors in creation order (a kernel's
// inputs first, then what it creates), each owned by the context or referring to a tensor owned
// elsewhere; the parameter store holds copies of node parameter records. Both are deques, so a
// reference or pointer handed out stays valid for the context's life; each has its own mutex,
// held only while an entry is appended.
//
// Dynamic builds. A dynamic compilation builds the same nodes twice: the MIN pass with the
// smallest shapes, whose tensor shapes are recorded in creation order, then the MAX pass, whose
// context points at that list; create_tensor matches tensors by creation position and turns a
// data tensor whose two shapes differ into a dynamic one.
//
// This header is the one definition of the type for the plug-in and the helper library, and
// it is header-only: both sides compile the same code.
//
// Thread-safety: filled and read by one thread at a time; the two mutexes only order appends.
#ifndef CORVANE_HELPERS_GRAPH_BUILDER_GRAPH_BUILD_CONTEXT_H_
#define CORVANE_HELPERS_GRAPH_BUILDER_GRAPH_BUILD_CONTEXT_H_

#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "absl/types/any.h"
#include "absl/types/optional.h"
#include "corvane/corvane.h"
#include "corvane/node_params.h"
#include "corvane_helpers/basic_types.h"
#include "corvane_helpers/compilation_pass.h"
#include "corvane_helpers/graph.h"
#include "corvane_helpers/graph_builder/build_arena.h"
#include "corvane_helpers/graph_builder/tensor_builder_base.h"
#include "corvane_helpers/host_tensors_provider.h"
#include "corvane_helpers/tensor.h"

namespace corvane_helpers {
namespace graph_builder {

namespace detail {
inline void log_error(const std::string& message) {
  fprintf(stderr, "corvane_helpers ERROR: %s\n", message.c_str());
  fflush(stderr);
}
}  // namespace detail

class graph_build_context {
 public:
  // Per TensorFlow output of the kernel being built.
  struct KernelOutputProperties {
    bool is_graph_output = false;       // the compiled graph must produce this output
    bool needs_external_event = false;  // its runtime tensor is external (own launch event)
  };

  // The naming of the runtime tensors of one node: tensors a node's kernel creates are named
  // after the node. The map also keeps the node's pre-rewrite names ("port;name;port" entries:
  // this node's output port, the node it replaced, that node's output port).
  class TensorsNameMap {
   public:
    // One pre-rewrite name entry, parsed. Text that is not three ';'-separated fields keeps
    // its text as the name and -1 as both ports.
    class OldNameData {
     public:
      explicit OldNameData(const std::string& text) {
        const size_t a = text.find(';');
        const size_t b = a == std::string::npos ? a : text.find(';', a + 1);
        if (b == std::string::npos || text.find(';', b + 1) != std::string::npos ||
            !ParsePort(text.substr(0, a), &port_) || !ParsePort(text.substr(b + 1), &old_port_)) {
          name_ = text;
          port_ = old_port_ = -1;
          return;
        }
        name_ = text.substr(a + 1, b - a - 1);
      }
      int port() const { return port_; }
      const std::string& name() const { return name_; }
      int old_port() const { return old_port_; }
      // Replaces this node's output port.
      void set(int port) { port_ = port; }
      std::string ToString() const {
        return std::to_string(port_) + ";" + name_ + ";" + std::to_string(old_port_);
      }

     private:
      static bool ParsePort(const std::string& s, int* out) {
        if (s.empty() || s.size() > 9) return false;
        int v = 0;
        for (char c : s) {
          if (c < '0' || c > '9') return false;
          v = v * 10 + (c - '0');
        }
        *out = v;
        return true;
      }
      int port_ = -1;
      std::string name_;
      int old_port_ = -1;
    };

    TensorsNameMap() = default;
    explicit TensorsNameMap(std::string node_name) : node_name_(std::move(node_name)) {}

    // Records one pre-rewrite name entry of the node.
    void Add(const std::string& entry) { old_names_.push_back(entry); }
    const std::string& GetNodeName() const { return node_name_; }
    const std::vector<std::string>& old_names() const { return old_names_; }
    // What tells an argument's tensors apart from those of other arguments of the same
    // pre-rewrite name (its index, taken from the node name).
    void SetNameSuffix(std::string suffix) { name_suffix_ = std::move(suffix); }
    const std::string& GetNameSuffix() const { return name_suffix_; }

   private:
    std::string node_name_;
    std::vector<std::string> old_names_;
    std::string name_suffix_;
  };

  // Runtime tensors that share one device buffer: a resource variable updated in place by
  // several nodes of a compilation. The last tensor holds the variable's current value.
  struct InplaceGroup {
    absl::InlinedVector<std::reference_wrapper<tensor>, 4> tensors;
  };

  // The in-place groups of one compilation, by variable name. Groups never move, so references
  // to them stay valid for the map's life; a group may be reachable under several names.
  class InplaceGroupMap {
   public:
    InplaceGroup& get_or_create_group(const std::string& name) {
      auto it = by_name_.find(name);
      if (it != by_name_.end()) return *it->second;
      groups_.emplace_back();
      by_name_[name] = &groups_.back();
      return groups_.back();
    }
    InplaceGroup* get_group(const std::string& name) {
      auto it = by_name_.find(name);
      return it == by_name_.end() ? nullptr : it->second;
    }
    // Every name with its group (a group may appear under several names), for walks over all
    // variables of a compilation.
    const std::unordered_map<std::string, InplaceGroup*>& groups_by_name() const {
      return by_name_;
    }
    tensor* get_last_tensor(const std::string& name) {
      InplaceGroup* g = get_group(name);
      return (g == nullptr || g->tensors.empty()) ? nullptr : &g->tensors.back().get();
    }
    // Adds `t` to the group that already holds a tensor named like `t`, else to the group
    // `name`. Joining a group whose last tensor has another shape is a broken invariant.
    void extend_or_create_group(const std::string& name, tensor& t) {
      for (InplaceGroup& g : groups_) {
        for (tensor& member : g.tensors) {
          if (member.name() != t.name()) continue;
          const tensor& last = g.tensors.back().get();
          if (!(last.shape().max == t.shape().max)) {
            fprintf(
                stderr,
                "Inplace group %s tensor %s %s is aliasing existing tensor %s %s. Shape mismatch\n",
                name.c_str(), t.name().c_str(), t.shape().max.debug_string().c_str(),
                last.name().c_str(), last.shape().max.debug_string().c_str());
            fflush(stderr);
            abort();
          }
          g.tensors.push_back(t);
          by_name_.emplace(name, &g);
          return;
        }
      }
      get_or_create_group(name).tensors.push_back(t);
    }

   private:
    std::deque<InplaceGroup> groups_;
    std::unordered_map<std::string, InplaceGroup*> by_name_;
  };

  enum reshape_location : uint32_t { output = 0, input = 1 };

  // A static build of `g` (the node name comes from the graph's current node name).
  graph_build_context(graph& g, InplaceGroupMap& groups)
      : graph_(g),
        groups_(groups),
        names_(g.current_node_name() ? *g.current_node_name() : std::string()) {}

  // A build of one pass. `min_shapes`: the MIN pass's tensor shapes, given during the MAX pass
  // only (not owned). `provider`: where host-to-device values are kept, or null (not owned).
  // `arena`: where the stores take their blocks, or null for the heap (not owned; it must
  // outlive the context and not be reset before the context is gone).
  graph_build_context(graph& g, InplaceGroupMap& groups, CompilationPass pass,
                      std::vector<tensor::shape_t>* min_shapes, TensorsNameMap& names,
                      host_tensors_provider* provider, build_arena* arena = nullptr)
      : graph_(g),
        groups_(groups),
        pass_(pass),
        min_shapes_(min_shapes),
        names_(names),
        provider_(provider),
        tensors_(arena_allocator<value_or_ref<tensor>>(arena)),
        params_(arena_allocator<absl::any>(arena)) {}

  graph_build_context(const graph_build_context&) = delete;
  graph_build_context& operator=(const graph_build_context&) = delete;

  // ---- the graph --------------------------------------------------------------------------
  graph& get_graph() const { return graph_; }
  uint32_t get_graph_id() const { return graph_.get_id(); }
  crvGraphHandle get_graph_handle() const { return graph_.get_graph_handle(); }
  uint32_t get_device_id() const { return graph_.get_device_id(); }
  CompilationPass get_compilation_pass() const { return pass_; }
  std::vector<tensor::shape_t>* min_pass_shapes() const { return min_shapes_; }
  host_tensors_provider* get_host_tensors_provider() const { return provider_; }

  InplaceGroupMap& inplace_groups() { return groups_; }
  TensorsNameMap& tensors_name_map() { return names_; }
  std::map<int, KernelOutputProperties>& kernel_output_properties() { return output_properties_; }
  // Positions in the tensor store of the tensors that stand for kernel outputs.
  const std::unordered_set<uint64_t>& output_positions() const { return output_positions_; }

  // The name a kernel output's runtime tensor carries: "<node name>:<index>".
  std::string GetOutputTensorName(unsigned index) const {
    return names_.GetNodeName() + ":" + std::to_string(index);
  }

  // ---- the tensor store -------------------------------------------------------------------
  // Appends an owned tensor (moved in) and returns the stored one.
  tensor* AddTensor(tensor&& t) {
    std::lock_guard<std::mutex> lock(tensors_mutex_);
    tensors_.emplace_back(std::move(t));
    return &tensors_.back().get();
  }
  // Appends a reference to a tensor owned elsewhere and returns it.
  tensor* AddTensor(tensor& t) {
    std::lock_guard<std::mutex> lock(tensors_mutex_);
    tensors_.emplace_back(t);
    return &tensors_.back().get();
  }
  // REQUIRES: position < TensorCount().
  tensor& TensorAt(size_t position) { return tensors_[position].get(); }
  // REQUIRES: TensorCount() > 0.
  tensor& LastTensor() { return tensors_.back().get(); }
  size_t TensorCount() const { return tensors_.size(); }

  // ---- the parameter store ----------------------------------------------------------------
  // Stores a copy of a node parameter record; the returned address stays valid for the
  // context's life.
  template <typename R>
  R* StoreParams(const R& record) {
    std::lock_guard<std::mutex> lock(params_mutex_);
    params_.emplace_back(record);
    return absl::any_cast<R>(&params_.back());
  }

  // ---- creating tensors -------------------------------------------------------------------
  // Creates the runtime tensor `desc` describes and stores it: merges the MIN pass's shape in
  // a MAX pass, names it, hands host-to-device values to the provider, reports deferred
  // description errors (status 18), creates it in the runtime, marks a kernel output external
  // when its properties ask for it. Nothing is stored on failure.
  corvane_error_v<std::reference_wrapper<tensor>> create_tensor(tensor_builder_base& desc) {
    if (auto error = update_dynamic_shape_tensor(desc)) return *error;
    if (!desc.keep_name_) {
      desc.name_ +=
          "_" + (desc.is_output_ ? GetOutputTensorName(desc.output_index_) : names_.GetNodeName());
      if (!desc.name_suffix_.empty()) desc.name_ += "__" + desc.name_suffix_;
    }
    const auto data_type = static_cast<crvDataType>(desc.data_type_);
    const uint64_t bytes =
        corvane_helpers::detail::size_bytes_from_shape(desc.shape_.max, data_type);
    if (provider_ != nullptr && desc.tensor_type_ == HOST_TO_DEVICE_TENSOR) {
      host_tensors_provider::push_result placed =
          provider_->push(TensorCount(), desc.host_data_, data_type, desc.shape_.max, bytes);
      if (placed) {
        if (placed->first == nullptr) {
          const std::string message =
              "update_host_to_device_tensor failure: Different number of tensors created in MIN "
              "and MAX passes.";
          detail::log_error(message);
          return make_error(message, crvStatusUnsupported);
        }
        desc.host_data_ = placed->first;
        desc.host_data2_ = placed->second;
      }
    }
    corvane_error_v<tensor> created = create_from_params(desc, get_graph_id(), get_graph_handle());
    if (!created.ok()) return created.error();
    tensor t = std::move(created).value();
    if (desc.is_output_) {
      auto it = output_properties_.find(static_cast<int>(desc.output_index_));
      if (it != output_properties_.end() && it->second.needs_external_event) {
        if (auto error = t.set_external(true)) return *error;
      }
    }
    std::lock_guard<std::mutex> lock(tensors_mutex_);
    if (desc.is_output_) output_positions_.insert(tensors_.size());
    tensors_.emplace_back(std::move(t));
    return std::ref(tensors_.back().get());
  }

  // The MAX pass's merge of a description with the MIN pass's shape at the same creation
  // position. Outside a MAX pass, and for host-to-device tensors, nothing happens.
  absl::optional<corvane_error> update_dynamic_shape_tensor(tensor_builder_base& desc) {
    if (min_shapes_ == nullptr || desc.tensor_type_ == HOST_TO_DEVICE_TENSOR) return absl::nullopt;
    const std::vector<tensor::shape_t>& min_list = *min_shapes_;
    const size_t p = TensorCount();
    auto line = [&](size_t n) {
      return std::to_string(n) + " " + TensorAt(n).name() + " min: " + min_list[n].debug_string() +
             " max: " + TensorAt(n).shape().max.debug_string() + "\n";
    };
    if (p >= min_list.size()) {
      std::string message =
          "update_dynamic_shape_tensor failure: Different number of tensors created in MIN and "
          "MAX passes.\n";
      for (size_t n = 0; n < min_list.size() && n < p; ++n) message += line(n);
      detail::log_error(message);
      return make_error(message, crvStatusUnsupported);
    }
    const tensor::shape_t& ref = min_list[p];
    if (ref.rank() != desc.shape_.max.rank()) {
      std::string message = "update_dynamic_shape_tensor failure: MAX tensor has different rank (" +
                            std::to_string(desc.shape_.max.rank().value) +
                            ") than MIN reference (" + std::to_string(ref.rank().value) +
                            ") at position " + std::to_string(p) + ".\n";
      for (size_t n = 0; n < p; ++n) message += line(n);
      message += std::to_string(p) + " --> new tensor min: " + ref.debug_string() +
                 " max: " + desc.shape_.debug_string() + "<--";
      detail::log_error(message);
      return make_error(message, crvStatusUnsupported);
    }
    if (desc.keep_own_shape_) return absl::nullopt;
    tensor::shape_t min = ref;
    tensor::shape_t max = desc.shape_.max;
    if (desc.tensor_type_ != INPUT_DESCRIBING_SHAPE_TENSOR &&
        min.num_elements() > max.num_elements()) {
      std::swap(min, max);
    }
    desc.shape_ = tensor::dynamic_shape_t(min, max);
    if (desc.tensor_type_ == DATA_TENSOR && !(min == max)) desc.tensor_type_ = DATA_TENSOR_DYNAMIC;
    return absl::nullopt;
  }

 private:
  graph& graph_;             // not owned
  InplaceGroupMap& groups_;  // not owned; shared by the compilation's contexts
  CompilationPass pass_ = CompilationPass::static_pass;
  std::vector<tensor::shape_t>* min_shapes_ = nullptr;  // not owned
  TensorsNameMap names_;
  host_tensors_provider* provider_ = nullptr;  // not owned
  std::map<int, KernelOutputProperties> output_properties_;
  std::unordered_set<uint64_t> output_positions_;  // guarded by tensors_mutex_

  std::mutex tensors_mutex_;
  // guarded by tensors_mutex_ for appends
  std::deque<value_or_ref<tensor>, arena_allocator<value_or_ref<tensor>>> tensors_;
  std::mutex params_mutex_;
  std::deque<absl::any, arena_allocator<absl::any>> params_;  // guarded by params_mutex_ for appends
};

// Adds one "slice" node that copies the leading box of `input` into `output`: along every
// dimension the elements from 0 up to the output's size, step 1. The output's maximum shape
// reaches the node twice, in its record and as a persistent uint32 shape tensor, so a dynamic
// launch can take the current extent from the shape tensor. Both tensors must already be in
// `ctx`. Returns the shape tensor's creation error (nothing else added) or add_node's result;
// on an add_node failure the shape tensor and the record stay in the context.
inline absl::optional<corvane_error> add_slice_node(graph_build_context& ctx, tensor& input,
                                                    tensor& output) {
  const tensor::shape_t& out_shape = output.shape().max;
  tensor_builder_base desc(out_shape, crvDataTypeUint32);
  desc.tensor_type_ = SHAPE_TENSOR;
  desc.persistent_ = true;
  auto created = ctx.create_tensor(desc);
  if (!created.ok() && created.error().status != crvStatusSuccess) return created.error();
  tensor& shape_tensor = ctx.LastTensor();

  crvSliceParamsNDims params{};
  constexpr uint32_t kSlots = sizeof(params.axes) / sizeof(params.axes[0]);
  if (!(out_shape.rank().value <= kSlots)) {
    fprintf(stderr, "Assertion (%s) is false! %s:%d\n",
            "output.shape().rank().value <= sizeof(slice_params.axes) / "
            "sizeof(slice_params.axes[0])",
            __FILE__, __LINE__);
    fflush(stderr);
    abort();
  }
  for (uint32_t i = 0; i < out_shape.rank().value; ++i) {
    params.axes[i] = i;
    params.starts[i] = 0;
    params.ends[i] = out_shape[i];
    params.steps[i] = 1;
  }
  const crvSliceParamsNDims* stored = ctx.StoreParams(params);
  return ctx.get_graph().add_node({input.get_handle(), shape_tensor.get_handle()},
                                  {output.get_handle()}, stored, sizeof(*stored),
                                  std::string("slice"), nullptr);
}

}  // namespace graph_builder
}  // namespace corvane_helpers

#endif  // CORVANE_HELPERS_GRAPH_BUILDER_GRAPH_BUILD_CONTEXT_H_
