// Groups E and F of the runtime API: compilation and recipes. The graph-building calls are
// GraphStore's (graph_ir.h) and launches the launcher's (launcher.h).
#include <algorithm>
#include <memory>
#include <string>

#include "api.h"
#include "entry_point.h"
#include "graph_ir.h"
#include "log.h"
#include "recipe.h"
#include "recipe_file.h"

namespace kvusim {
namespace api {

// Works on a snapshot of the graph, which is moved into the compiler. *recipe is written last,
// after Compile has succeeded, so a failed call leaves the caller's handle as it was.
crvStatus GraphCompile(InternalRecipeHandle** recipe, InternalGraphHandle* graph,
                       const char* recipe_name, const char* build_log) {
  if (recipe == nullptr || recipe_name == nullptr) return crvStatusInvalidArgument;
  GraphIr ir;
  crvStatus status = GraphStore::Get().Snapshot(graph, &ir);
  if (status != crvStatusSuccess) return status;
  std::shared_ptr<Recipe> compiled;
  std::string error;
  status = Compile(std::move(ir), recipe_name, /*from_file=*/false, &compiled, &error);
  if (status != crvStatusSuccess) {
    LogWarning("compilation of recipe \"%s\" failed (crvStatus %u): %s", recipe_name,
               static_cast<unsigned>(status), error.c_str());
    return status;
  }
  // The detail string is built only when tracing is on. The figures are a reference into the
  // compiled recipe, so this block and the build log must both come before the recipe is moved
  // into the registry, which leaves the local pointer empty.
  if (GlobalApiTrace().enabled()) {
    // The workspace next to what it is measured against: its lower bound (the peak of live
    // bytes) and the layout that gives every slot its own bytes.
    const WorkspaceFigures& figures = compiled->workspace_figures();
    const std::string detail = std::string(recipe_name) + " peak_live=" +
                               std::to_string(figures.peak_live) +
                               " without_reuse=" + std::to_string(figures.without_reuse);
    GlobalApiTrace().Write("workspace_of_recipe", static_cast<long long>(figures.size),
                           detail.c_str());
  }
  // The log is a side product: if it cannot be written, a warning is given and the compilation
  // still succeeds. A null build_log skips it.
  if (build_log != nullptr && WriteBuildLog(*compiled, build_log) != crvStatusSuccess) {
    LogWarning("cannot write the build log of recipe \"%s\" to \"%s\"", recipe_name, build_log);
  }
  *recipe = RecipeRegistry::Get().Add(std::move(compiled));
  return crvStatusSuccess;
}

crvStatus WorkspaceGetSize(uint64_t* size, InternalRecipeHandle* recipe) {
  if (size == nullptr) return crvStatusInvalidArgument;
  std::shared_ptr<Recipe> r = RecipeRegistry::Get().Find(recipe);
  if (r == nullptr) return crvStatusInvalidHandle;
  *size = r->workspace_size();
  return crvStatusSuccess;
}

// One unknown name does not stop the others. For the names "a", "missing", "b" with only the
// middle one unknown, ids[0] and ids[2] are filled, ids[1] keeps its old content and the call
// returns crvStatusInvalidArgument.
crvStatus TensorRetrieveIds(InternalRecipeHandle* recipe, const char** names, uint64_t* ids,
                            uint32_t count) {
  if (count > 0 && (names == nullptr || ids == nullptr)) return crvStatusInvalidArgument;
  std::shared_ptr<Recipe> r = RecipeRegistry::Get().Find(recipe);
  if (r == nullptr) return crvStatusInvalidHandle;
  crvStatus status = crvStatusSuccess;
  for (uint32_t i = 0; i < count; ++i) {
    // A null name counts as unknown instead of being passed to the lookup.
    const int32_t t = names[i] != nullptr ? r->FindByName(names[i]) : -1;
    if (t < 0) {
      status = crvStatusInvalidArgument;  // no id is written for an unknown name
      continue;
    }
    ids[i] = r->tensors()[t].id;
  }
  return status;
}

// Sorts the caller's ids in place. If ids 10, 11 and 12 have last writers 5, none and 2, the keys
// are 5, INT64_MAX and 2, and the result is 12, 10, 11.
crvStatus TensorExtExtractExecutionOrder(InternalRecipeHandle* recipe, uint32_t count,
                                         uint64_t* ids) {
  if (count > 0 && ids == nullptr) return crvStatusInvalidArgument;
  std::shared_ptr<Recipe> r = RecipeRegistry::Get().Find(recipe);
  if (r == nullptr) return crvStatusInvalidHandle;
  // Position of each tensor's last writer; tensors nobody writes go last.
  std::vector<std::pair<int64_t, uint64_t>> keyed(count);
  for (uint32_t i = 0; i < count; ++i) {
    const int32_t t = r->FindById(ids[i]);
    // Returning here leaves the caller's array in its original order, since ids is written only
    // after the sort.
    if (t < 0) return crvStatusInvalidArgument;
    const int32_t writer = r->tensors()[t].last_writer;
    keyed[i] = {writer >= 0 ? writer : INT64_MAX, ids[i]};
  }
  // Stability matters for equal keys: tensors with the same last writer, and those without one,
  // stay in the order the caller gave.
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (uint32_t i = 0; i < count; ++i) ids[i] = keyed[i].second;
  return crvStatusSuccess;
}

// Values are stored as the loop goes, unlike in DeviceGetAttribute: an unknown attribute at index
// 2 ends the call with values[0] and values[1] already written. With a count of zero the arrays
// may be null, but the handle must still be valid.
crvStatus RecipeGetAttribute(uint64_t* values, const crvRecipeAttribute* attributes, uint32_t count,
                             InternalRecipeHandle* recipe) {
  if (count > 0 && (values == nullptr || attributes == nullptr)) return crvStatusInvalidArgument;
  std::shared_ptr<Recipe> r = RecipeRegistry::Get().Find(recipe);
  if (r == nullptr) return crvStatusInvalidHandle;
  for (uint32_t i = 0; i < count; ++i) {
    switch (attributes[i]) {
      case RECIPE_ATTRIBUTE_NUM_PERSISTENT_TENSORS:
        values[i] = r->PersistentTensorCount();
        break;
      case RECIPE_ATTRIBUTE_WORKSPACE_SIZE:
        values[i] = r->workspace_size();
        break;
      case RECIPE_ATTRIBUTE_HOST_MEM_SIZE:
        values[i] = r->HostMemoryBytes();
        break;
      case RECIPE_ATTRIBUTE_NUM_NODES:
        values[i] = r->nodes().size();
        break;
      case RECIPE_ATTRIBUTE_IS_DYNAMIC:
        values[i] = r->is_dynamic() ? 1 : 0;
        break;
      default:
        return crvStatusInvalidArgument;
    }
  }
  return crvStatusSuccess;
}

crvStatus RecipeSerialize(InternalRecipeHandle* recipe, const char* file_name) {
  if (file_name == nullptr || file_name[0] == '\0') return crvStatusInvalidArgument;
  std::shared_ptr<Recipe> r = RecipeRegistry::Get().Find(recipe);
  if (r == nullptr) return crvStatusInvalidHandle;
  return WriteRecipeFile(*r, file_name);
}

// A recipe read from a file enters the same registry as a compiled one, so its handle works with
// the calls above and is given up with RecipeDestroy. *recipe is not written when reading fails.
crvStatus RecipeDeSerialize(InternalRecipeHandle** recipe, const char* file_name) {
  if (recipe == nullptr || file_name == nullptr || file_name[0] == '\0') {
    return crvStatusInvalidArgument;
  }
  std::shared_ptr<Recipe> r;
  const crvStatus status = ReadRecipeFile(file_name, &r);
  if (status != crvStatusSuccess) return status;
  *recipe = RecipeRegistry::Get().Add(std::move(r));
  return crvStatusSuccess;
}

// Removes the registry's entry. A call that has already looked the recipe up holds its own
// shared_ptr, so the object lives until that call is done; a second destroy finds nothing and
// returns crvStatusInvalidHandle.
crvStatus RecipeDestroy(InternalRecipeHandle* recipe) {
  return RecipeRegistry::Get().Remove(recipe) ? crvStatusSuccess : crvStatusInvalidHandle;
}

}  // namespace api
}  // namespace kvusim
