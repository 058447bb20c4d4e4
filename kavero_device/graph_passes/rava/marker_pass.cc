/*
 * Collects the marker's settings from environment variables and runs one Marker over the graph
 * with them. RunPass tests the off switch first, then both levels of the graph pointer, and reads
 * the full settings only once those checks have passed, so an early exit leaves the graph
 * untouched. The marker's status becomes the status of the pass.
 */
#include "kavero_device/graph_passes/rava/marker_pass.h"

#include <limits>

#include "absl/strings/str_split.h"
#include "corvane_helpers/env_flags.h"
#include "kavero_device/graph_passes/rava/marker.h"
#include "tensorflow/core/lib/core/errors.h"
#include "tensorflow/core/platform/logging.h"

namespace tensorflow_kvu {

namespace {

constexpr uint64_t kNoLimit = std::numeric_limits<uint64_t>::max();

}  // namespace

uint64_t MarkerPass::ConstSizeLimit() {
  static const uint64_t limit =
      env_flags::getenv_by_type<uint64_t>("TF_MAX_CONST_SIZE_IN_CLUSTER", 16777216, 0, kNoLimit)
          .first;
  return limit;
}

MarkerSettings MarkerPass::ReadSettings() {
  MarkerSettings settings;
  settings.disabled = env_flags::getenv_by_type<bool>("TF_DISABLE_VORUDE", false).first;

  const auto slicing = env_flags::getenv_by_type("TF_SLICE_CLUSTER_WITH_OP_NAMES", "");
  if (slicing.second) {
    for (absl::string_view piece : absl::StrSplit(slicing.first, ',')) {
      // An empty piece has to be dropped: front() on it is undefined, and an empty name pattern
      // would be found in every node name. So "a,,!b,c" gives the names a and c and the exclusion
      // b.
      if (piece.empty()) continue;
      if (piece.front() == '!') {
        settings.slice_exclude_patterns.emplace_back(piece.substr(1));
      } else {
        settings.slice_name_patterns.emplace_back(piece);
      }
    }
    // Exclusions alone do not switch slicing on: "!b" fills slice_exclude_patterns but leaves
    // custom_slicing false.
    settings.custom_slicing = !settings.slice_name_patterns.empty();
  }

  // The else-if gives the first workaround priority: with both set the limit is 50, not 20.
  if (env_flags::getenv_by_type<bool>("TF_ENABLE_DYNAMIC_MASKRCNN_WA", false).first) {
    settings.max_cluster_size = 50;
    VLOG(10) << "TF_ENABLE_DYNAMIC_MASKRCNN_WA is defined --> limiting cluster size to " << 50;
  } else if (env_flags::getenv_by_type<bool>("TF_ENABLE_WIDE_AND_DEEP_WA", false).first) {
    settings.max_cluster_size = 20;
    VLOG(10) << "TF_ENABLE_WIDE_AND_DEEP_WA is defined --> limiting cluster size to " << 20;
  }
  const auto max_size =
      env_flags::getenv_by_type<uint64_t>("TF_MAX_CLUSTER_SIZE", kNoLimit, 1, kNoLimit);
  // Comes after the workarounds so that an explicit size replaces theirs, even with a larger one.
  if (max_size.second) {
    settings.max_cluster_size = max_size.first;
    VLOG(10) << "TF_MAX_CLUSTER_SIZE is defined --> limiting cluster size to " << max_size.first;
  }

  const auto dont_cluster = env_flags::getenv_by_type("TF_DONT_CLUSTER", "");
  if (dont_cluster.second) {
    settings.dont_cluster_regex = dont_cluster.first;
    VLOG(10) << "TF_DONT_CLUSTER is defined --> excluding ops matching " << dont_cluster.first;
  }

  settings.max_const_size = ConstSizeLimit();
  if (settings.max_const_size != 0) {
    VLOG(10) << "TF_MAX_CONST_SIZE_IN_CLUSTER is defined --> limiting max constant size in "
                "cluster to "
             << settings.max_const_size;
  }
  settings.allow_control_edges =
      env_flags::getenv_by_type<bool>("TF_ALLOW_CONTROL_EDGES_IN_KAVERO_OPS", true).first;
  return settings;
}

tensorflow::Status MarkerPass::RunPass(const tensorflow::GraphOptimizationPassOptions& options) {
  // Tested before the graph pointers, so a disabled pass returns OK even when there is no graph.
  if (env_flags::getenv_by_type<bool>("TF_DISABLE_VORUDE", false).first) {
    VLOG(3) << "Vorude is disabled -- NOT doing any of its optimizations";
    return tensorflow::Status::OK();
  }
  if (options.graph == nullptr) {
    return tensorflow::errors::Internal("MarkerPass: options.graph == nullptr");
  }
  if (*options.graph == nullptr) {
    return tensorflow::errors::Internal("graph should be available.");
  }
  MarkerSettings settings = ReadSettings();
  // The regex and both pattern lists are moved out of settings here, so they must not be read from
  // it afterwards. The marker gets a raw pointer; ownership stays with options.graph.
  Marker marker(options.graph->get(), settings.max_cluster_size, settings.max_const_size,
                std::move(settings.dont_cluster_regex), settings.allow_control_edges,
                settings.custom_slicing, std::move(settings.slice_name_patterns),
                std::move(settings.slice_exclude_patterns));
  return marker.MarkClusters(options);
}

}  // namespace tensorflow_kvu
