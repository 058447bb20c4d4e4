// Exported runtime API, groups E to G: graphs, tensors, sections, nodes, compilation, recipes and
// launches. Thin wrappers over GraphStore (graph_ir.h), kvusim::api (api.h) and the launcher.
//
// Layout strings of crvNodeCreate(WithId) and the flags of the launch calls mean nothing to the
// simulated device; they are accepted and ignored here.
#include "api.h"
#include "corvane/corvane.h"
#include "entry_point.h"
#include "graph_ir.h"
#include "launcher.h"

using kvusim::GraphStore;
using kvusim::GuardedCall;
namespace api = kvusim::api;

#define CRV_CALL(name, call) return GuardedCall(#name, [&] { return call; })

// --- E. Graphs, tensors, sections, nodes, compilation --------------------------------------------
KVUSIM_EXPORT crvStatus crvGraphCreate(InternalGraphHandle** graph, crvDeviceType deviceType) {
  CRV_CALL(crvGraphCreate, GraphStore::Get().CreateGraph(deviceType, false, graph));
}
KVUSIM_EXPORT crvStatus crvGraphCreateEager(InternalGraphHandle** graph, crvDeviceType deviceType) {
  CRV_CALL(crvGraphCreateEager, GraphStore::Get().CreateGraph(deviceType, true, graph));
}
KVUSIM_EXPORT crvStatus crvGraphDestroy(InternalGraphHandle* graph) {
  CRV_CALL(crvGraphDestroy, GraphStore::Get().DestroyGraph(graph));
}
KVUSIM_EXPORT crvStatus crvTensorHandleCreate(internalTensor** tensor, InternalGraphHandle* graph,
                                              crvTensorType type, const char* name) {
  CRV_CALL(crvTensorHandleCreate, GraphStore::Get().CreateTensor(graph, type, name, tensor));
}
KVUSIM_EXPORT crvStatus crvTensorDestroy(internalTensor* tensor) {
  CRV_CALL(crvTensorDestroy, GraphStore::Get().DestroyTensor(tensor));
}
KVUSIM_EXPORT crvStatus crvTensorSetGeometryExt(internalTensor* tensor,
                                                const crvTensorGeometryExt* geometry,
                                                crvGeometryType geometryType) {
  CRV_CALL(crvTensorSetGeometryExt, GraphStore::Get().SetGeometry(tensor, geometry, geometryType));
}
KVUSIM_EXPORT crvStatus crvTensorSetDeviceDataType(internalTensor* tensor, crvDataType dataType) {
  CRV_CALL(crvTensorSetDeviceDataType, GraphStore::Get().SetDataType(tensor, dataType));
}
KVUSIM_EXPORT crvStatus crvTensorSetHostPtr(internalTensor* tensor, void* ptr, uint64_t size,
                                            crvDataType dataType, bool copy) {
  CRV_CALL(crvTensorSetHostPtr, GraphStore::Get().SetHostPtr(tensor, ptr, size, dataType, copy));
}
KVUSIM_EXPORT crvStatus crvTensorGetHostPtr(internalTensor* tensor, void** ptr, uint64_t* size,
                                            crvDataType* dataType) {
  CRV_CALL(crvTensorGetHostPtr, GraphStore::Get().GetHostPtr(tensor, ptr, size, dataType));
}
KVUSIM_EXPORT crvStatus crvTensorAssignToSection(internalTensor* tensor,
                                                 InternalSectionHandle* section, uint64_t offset) {
  CRV_CALL(crvTensorAssignToSection, GraphStore::Get().AssignToSection(tensor, section, offset));
}
KVUSIM_EXPORT crvStatus crvTensorSetExternal(internalTensor* tensor, bool external) {
  CRV_CALL(crvTensorSetExternal, GraphStore::Get().SetExternal(tensor, external));
}
KVUSIM_EXPORT crvStatus crvTensorGetExternal(internalTensor* tensor, bool* external) {
  CRV_CALL(crvTensorGetExternal, GraphStore::Get().GetExternal(tensor, external));
}
KVUSIM_EXPORT crvStatus crvTensorSetQuantizationData(internalTensor* tensor,
                                                     crvQuantizationProperty property, void* data,
                                                     uint64_t size) {
  CRV_CALL(crvTensorSetQuantizationData,
           GraphStore::Get().SetQuantization(tensor, property, data, size));
}
KVUSIM_EXPORT crvStatus crvTensorGetQuantizationData(internalTensor* tensor,
                                                     crvQuantizationProperty property, void* data,
                                                     uint64_t size) {
  CRV_CALL(crvTensorGetQuantizationData,
           GraphStore::Get().GetQuantization(tensor, property, data, size));
}
KVUSIM_EXPORT crvStatus crvSectionCreate(InternalSectionHandle** section, uint64_t memoryAttributes,
                                         InternalGraphHandle* graph) {
  CRV_CALL(crvSectionCreate, GraphStore::Get().CreateSection(graph, memoryAttributes, section));
}
KVUSIM_EXPORT crvStatus crvSectionGetRMW(InternalSectionHandle* section, bool* rmw) {
  CRV_CALL(crvSectionGetRMW, GraphStore::Get().GetSectionFlag(section, true, rmw));
}
KVUSIM_EXPORT crvStatus crvSectionSetRMW(InternalSectionHandle* section, bool rmw) {
  CRV_CALL(crvSectionSetRMW, GraphStore::Get().SetSectionFlag(section, true, rmw));
}
KVUSIM_EXPORT crvStatus crvSectionGetPersistent(InternalSectionHandle* section, bool* persistent) {
  CRV_CALL(crvSectionGetPersistent, GraphStore::Get().GetSectionFlag(section, false, persistent));
}
KVUSIM_EXPORT crvStatus crvSectionSetPersistent(InternalSectionHandle* section, bool persistent) {
  CRV_CALL(crvSectionSetPersistent, GraphStore::Get().SetSectionFlag(section, false, persistent));
}
KVUSIM_EXPORT crvStatus crvSectionSetGroup(InternalSectionHandle* section, uint64_t group) {
  CRV_CALL(crvSectionSetGroup, GraphStore::Get().SetSectionGroup(section, group));
}
KVUSIM_EXPORT crvStatus crvSectionDestroy(InternalSectionHandle* section) {
  CRV_CALL(crvSectionDestroy, GraphStore::Get().DestroySection(section));
}
KVUSIM_EXPORT crvStatus crvNodeCreate(InternalGraphHandle* graph, internalTensor* const* inputs,
                                      internalTensor* const* outputs, uint32_t numInputs,
                                      uint32_t numOutputs, const void* params, uint32_t paramsSize,
                                      const char* guid, const char* nodeName,
                                      const char** inputLayouts, const char** outputLayouts) {
  return GuardedCall(
      "crvNodeCreate",
      [&] {
        return GraphStore::Get().CreateNode(graph, inputs, outputs, numInputs, numOutputs, params,
                                            paramsSize, guid, nodeName, nullptr);
      },
      guid);
}
KVUSIM_EXPORT crvStatus crvNodeCreateWithId(InternalGraphHandle* graph,
                                            internalTensor* const* inputs,
                                            internalTensor* const* outputs, uint32_t numInputs,
                                            uint32_t numOutputs, const void* params,
                                            uint32_t paramsSize, const char* guid,
                                            const char* nodeName, uint64_t* nodeId,
                                            const char** inputLayouts, const char** outputLayouts) {
  return GuardedCall("crvNodeCreateWithId", [&] {
    if (nodeId == nullptr) return crvStatusInvalidArgument;
    return GraphStore::Get().CreateNode(graph, inputs, outputs, numInputs, numOutputs, params,
                                        paramsSize, guid, nodeName, nodeId);
  }, guid);
}
KVUSIM_EXPORT crvStatus crvNodeDependencySet(InternalGraphHandle* graph, const uint64_t* blocking,
                                             const uint64_t* blocked, uint32_t numBlocking,
                                             uint32_t numBlocked) {
  CRV_CALL(crvNodeDependencySet,
           GraphStore::Get().SetDependencies(graph, blocking, blocked, numBlocking, numBlocked));
}
KVUSIM_EXPORT crvStatus crvGraphCompile(InternalRecipeHandle** recipe, InternalGraphHandle* graph,
                                        const char* recipeName, const char* buildLog) {
  CRV_CALL(crvGraphCompile, api::GraphCompile(recipe, graph, recipeName, buildLog));
}

// --- F. Recipes ----------------------------------------------------------------------------------
KVUSIM_EXPORT crvStatus crvWorkspaceGetSize(uint64_t* size, InternalRecipeHandle* recipe) {
  CRV_CALL(crvWorkspaceGetSize, api::WorkspaceGetSize(size, recipe));
}
KVUSIM_EXPORT crvStatus crvTensorRetrieveIds(InternalRecipeHandle* recipe, const char** names,
                                             uint64_t* ids, uint32_t count) {
  CRV_CALL(crvTensorRetrieveIds, api::TensorRetrieveIds(recipe, names, ids, count));
}
KVUSIM_EXPORT crvStatus crvTensorExtExtractExecutionOrder(InternalRecipeHandle* recipe,
                                                          uint32_t numTensors,
                                                          uint64_t* tensorIds) {
  CRV_CALL(crvTensorExtExtractExecutionOrder,
           api::TensorExtExtractExecutionOrder(recipe, numTensors, tensorIds));
}
KVUSIM_EXPORT crvStatus crvRecipeGetAttribute(uint64_t* values,
                                              const crvRecipeAttribute* attributes,
                                              uint32_t numAttributes,
                                              InternalRecipeHandle* recipe) {
  CRV_CALL(crvRecipeGetAttribute,
           api::RecipeGetAttribute(values, attributes, numAttributes, recipe));
}
KVUSIM_EXPORT crvStatus crvRecipeSerialize(InternalRecipeHandle* recipe, const char* fileName) {
  CRV_CALL(crvRecipeSerialize, api::RecipeSerialize(recipe, fileName));
}
KVUSIM_EXPORT crvStatus crvRecipeDeSerialize(InternalRecipeHandle** recipe, const char* fileName) {
  CRV_CALL(crvRecipeDeSerialize, api::RecipeDeSerialize(recipe, fileName));
}
KVUSIM_EXPORT crvStatus crvRecipeDestroy(InternalRecipeHandle* recipe) {
  CRV_CALL(crvRecipeDestroy, api::RecipeDestroy(recipe));
}

// --- G. Launch -----------------------------------------------------------------------------------
KVUSIM_EXPORT crvStatus crvLaunchExt(InternalStreamHandle* stream,
                                     const crvLaunchTensorInfoExt* tensors, uint32_t numTensors,
                                     uint64_t workspace, InternalRecipeHandle* recipe,
                                     uint32_t flags) {
  CRV_CALL(crvLaunchExt, kvusim::LaunchRecipe(stream, tensors, numTensors, workspace, recipe,
                                              nullptr, 0, "crvLaunchExt"));
}
KVUSIM_EXPORT crvStatus crvLaunchWithExternalEventsExt(InternalStreamHandle* stream,
                                                       const crvLaunchTensorInfoExt* tensors,
                                                       uint32_t numTensors, uint64_t workspace,
                                                       InternalRecipeHandle* recipe,
                                                       EventInterfaceExternal** events,
                                                       uint32_t numEvents, uint32_t flags) {
  CRV_CALL(crvLaunchWithExternalEventsExt,
           kvusim::LaunchRecipe(stream, tensors, numTensors, workspace, recipe, events, numEvents,
                                "crvLaunchWithExternalEventsExt"));
}
KVUSIM_EXPORT crvStatus crvEventMapTensorExt(EventInterfaceExternal** events, uint64_t numEvents,
                                             const crvLaunchTensorInfoExt* tensors,
                                             InternalRecipeHandle* recipe) {
  CRV_CALL(crvEventMapTensorExt, kvusim::MapEventsToTensors(events, numEvents, tensors, recipe));
}
