// The Python module _kvcl_python_wrapper: the collective library's calls, its device extension
// calls and its constants, with cells, id and vector helpers for out-parameters and buffers.
//
// The declarations below are the module's view of the library: they give each argument the type
// name its error messages show (size_t for counts, void * for communicators). Every wrapped call
// converts its arguments, calls the library once and returns the status as an int.
%module kvcl_python_wrapper

%{
#include <stdexcept>

#include "corvane/kvcl.h"
#include "kvcl_python_wrapper/adaptation_helpers.h"
#include "kvcl_python_wrapper/data_conversions.h"

// Every pointer argument converts through here. A destructor's conversion (the only one that
// disowns) also empties the Python object, so that the object reads as null afterwards: a second
// delete or any later call through it is refused by the null checks below instead of reaching
// freed memory.
namespace {
int ConvertPtrEmptyingDestroyed(PyObject* object, void** pointer, swig_type_info* type,
                                int flags) {
  const int result = SWIG_Python_ConvertPtrAndOwn(object, pointer, type, flags, nullptr);
  if (SWIG_IsOK(result) && (flags & SWIG_POINTER_DISOWN) != 0) {
    if (SwigPyObject* held = SWIG_Python_GetSwigThis(object)) held->ptr = nullptr;
  }
  return result;
}
}  // namespace
#undef SWIG_ConvertPtr
#define SWIG_ConvertPtr(obj, pptr, type, flags) ConvertPtrEmptyingDestroyed(obj, pptr, type, flags)
%}

%include <stdint.i>

// The object of every method, destructor and member accessor (vectors, iterators, ids): None,
// or an object already destroyed, is refused rather than dereferenced.
%typemap(check) SWIGTYPE *self {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
}

// Refusals of the conversions and of ids that do not fit: Python exceptions, never a crash.
%exception {
  try {
    $action
  } catch (const kvcl_wrapper::ConversionRefused& e) {
    SWIG_exception_fail(SWIG_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    SWIG_exception_fail(SWIG_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    SWIG_exception_fail(SWIG_ValueError, e.what());
  }
}

// An empty vector has no first or last element to read or take.
%exception pop {
  if (arg1->empty()) SWIG_exception_fail(SWIG_ValueError, "in method '$symname': the vector is empty");
  $action
}
%exception front {
  if (arg1->empty()) SWIG_exception_fail(SWIG_ValueError, "in method '$symname': the vector is empty");
  $action
}
%exception back {
  if (arg1->empty()) SWIG_exception_fail(SWIG_ValueError, "in method '$symname': the vector is empty");
  $action
}

// Cells: heap values that receive out-parameters. Reading or writing one through None is
// refused (it would be a null dereference); freeing None does nothing. The module remembers
// the cells it made, so that a call writing or reading an array through one can refuse a cell
// that is too small, and every call refuses a freed one (or a foreign address) instead of
// reaching memory that is no longer the caller's.
%define KVU_REFUSE_DEAD_CELL
  if ($1 && kvcl_wrapper::CellBytes($1) == 0) SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum is not a live cell of this module");
%enddef
%typemap(check) int *cell, intptr_t *cell, kvclUniqueId *cell {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
  KVU_REFUSE_DEAD_CELL
}
%typemap(check) int *, int const *, intptr_t *, int64_t *, void **, crvStreamHandle *,
                kvclUniqueId * {
  KVU_REFUSE_DEAD_CELL
}
%typemap(check) kvclUniqueId *self {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
  KVU_REFUSE_DEAD_CELL
}
// An id taken by value is copied out of its cell while the argument converts, before any check
// typemap runs: the cell is checked first, so that a freed one is refused instead of copied out of
// freed memory. An id taken by reference is read in the call; both need a whole id's cell.
%define KVU_REFUSE_DEAD_ID_CELL(POINTER)
  if (kvcl_wrapper::CellBytes(POINTER) < sizeof(kvclUniqueId)) SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum is not a live cell of this module");
%enddef
%typemap(in) kvclUniqueId (void *argp = 0, int res = 0) {
  res = SWIG_ConvertPtr($input, &argp, $&descriptor, 0);
  if (!SWIG_IsOK(res)) SWIG_exception_fail(SWIG_ArgError(res), "in method '$symname', argument $argnum of type '$type'");
  if (!argp) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$type'");
  KVU_REFUSE_DEAD_ID_CELL(argp)
  $1 = *reinterpret_cast<$&ltype>(argp);
}
%typemap(check) kvclUniqueId const & {
  KVU_REFUSE_DEAD_ID_CELL($1)
}
// An id returned by value becomes a cell of its own, so that it may be passed on like any id.
%typemap(out) kvclUniqueId {
  $result = SWIG_NewPointerObj(kvcl_wrapper::RememberCell(new kvclUniqueId($1)), $&descriptor, SWIG_POINTER_OWN);
}
%define KVU_CELL_FUNCTIONS(TYPE, NAME)
%inline %{
static TYPE *new_##NAME() { return kvcl_wrapper::RememberCell(new TYPE()); }
static TYPE *copy_##NAME(TYPE value) { return kvcl_wrapper::RememberCell(new TYPE(value)); }
static void delete_##NAME(TYPE *cell_or_none) {
  kvcl_wrapper::ForgetCell(cell_or_none);
  delete cell_or_none;
}
static void NAME##_assign(TYPE *cell, TYPE value) { *cell = value; }
static TYPE NAME##_value(TYPE *cell) { return *cell; }
%}
%enddef

// After the checks above, which apply to the declarations that follow them (the iterator
// class's too).
%include <std_vector.i>
// Iterating goes through the module's function, so that a vector that is None or destroyed is
// refused like any other argument rather than failing on a missing attribute.
%define KVU_VECTOR_ITERATION(TYPE, NAME)
%extend std::vector<TYPE> {
%pythoncode %{
    def __iter__(self):
        return _kvcl_python_wrapper.NAME##_iterator(self)
%}
}
%enddef
KVU_VECTOR_ITERATION(uint8_t, ByteVector)
KVU_VECTOR_ITERATION(float, FloatVector)
KVU_VECTOR_ITERATION(void*, VoidPtrVector)
// Iterators come only from vectors: constructing one is a wrong call, refused as such.
%extend swig::SwigPyIterator {
%pythoncode %{
    def __init__(self, *args, **kwargs):
        raise TypeError("SwigPyIterator has no constructor: iterators come from vectors")
%}
}
%template(ByteVector) std::vector<uint8_t>;
%template(FloatVector) std::vector<float>;
%template(VoidPtrVector) std::vector<void*>;

// Outside the vector classes' own methods, vectors are passed as vector objects only, never as
// converted Python sequences, so that a buffer the caller keeps is the one filled.
%apply SWIGTYPE & { const std::vector<uint8_t>&, std::vector<uint8_t>&,
                    const std::vector<float>&, std::vector<float>&,
                    const std::vector<void*>& };

KVU_CELL_FUNCTIONS(int, int_ptr)
KVU_CELL_FUNCTIONS(intptr_t, intptr_ptr)

typedef int kvclDataType_t;
typedef int kvclRedOp_t;
typedef int kvclResult_t;
typedef int kvclxMemcpyKind_t;
typedef void *crvStreamHandle;
typedef void (*kvclxCallback_t)(void *);
typedef void *kvclxCallbackCookie_t;

typedef struct kvclUniqueId {
  uint8_t internal[1024];
  uint64_t length;
} kvclUniqueId;

KVU_CELL_FUNCTIONS(kvclUniqueId, kvclUniqueId_ptr)
// Ids are cells too, however they were made, so that a freed one is refused like any cell.
%extend kvclUniqueId {
  kvclUniqueId() { return kvcl_wrapper::RememberCell(new kvclUniqueId()); }
  ~kvclUniqueId() {
    kvcl_wrapper::ForgetCell($self);
    delete $self;
  }
}

%newobject unique_id_to_byte_vector;
%newobject unique_id_from_byte_vector;
%newobject convert_data_to_float;
%newobject convert_float_to_data;

// --- constants, group by group -------------------------------------------------------------
%constant int KVCL_UNIQUE_ID_MAX_BYTES = 1024;

%constant int kvclSum = 0;
%constant int kvclProd = 1;
%constant int kvclMin = 2;
%constant int kvclMax = 3;
%constant int kvclAvg = 4;
%constant int kvclOpNone = 5;

%constant int kvclSuccess = 0;
%constant int kvclNoDeviceFound = 1;
%constant int kvclUnsupported = 2;
%constant int kvclOutOfMemory = 3;
%constant int kvclUnhandledCorvaneError = 4;
%constant int kvclSystemError = 5;
%constant int kvclInternalError = 6;
%constant int kvclInvalidArgument = 7;
%constant int kvclInvalidUsage = 8;
%constant int kvclSocketError = 9;
%constant int kvclLibfabricError = 10;
%constant int kvclTryAgainError = 11;
%constant int kvclBusy = 12;
%constant int kvclNumResults = 13;

%constant int kvclInt8 = 0;
%constant int kvclChar = 0;
%constant int kvclUint8 = 1;
%constant int kvclInt32 = 2;
%constant int kvclInt = 2;
%constant int kvclUint32 = 3;
%constant int kvclInt64 = 4;
%constant int kvclUint64 = 5;
%constant int kvclFloat16 = 6;
%constant int kvclHalf = 6;
%constant int kvclFloat32 = 7;
%constant int kvclFloat = 7;
%constant int kvclFloat64 = 8;
%constant int kvclDouble = 8;
%constant int kvclBfloat16 = 9;
%constant int kvclNumTypes = 10;

%constant int KVCL_P2P_SUPPORTED = 1;
%constant int KVCL_WRAPPER_USE_STREAM = 1;

%constant int KVCL_MAJOR = 2;
%constant int KVCL_MINOR = 6;
%constant int KVCL_PATCH = 4;
%constant const char *KVCL_SUFFIX = "";
%constant int KVCL_VERSION_CODE = 2604;

%constant int kvclxMemcpyHostToHost = 0;
%constant int kvclxMemcpyHostToDevice = 1;
%constant int kvclxMemcpyDeviceToHost = 2;
%constant int kvclxMemcpyDeviceToDevice = 3;
%constant int kvclxMemcpyDefault = 4;
%constant int kvclxNumMemcpyKindTypes = 5;

// --- collective calls ----------------------------------------------------------------------
kvclResult_t kvclGetVersion(int *version);
kvclResult_t kvclGetUniqueId(kvclUniqueId *uniqueId);
kvclResult_t kvclCommInitRank(void **comm, int nranks, kvclUniqueId commId, int rank);
// The calls that take arrays through cells check the cells' sizes against their counts.
%rename(kvclCommInitAll) checked_kvclCommInitAll;
kvclResult_t checked_kvclCommInitAll(void **comm, int ndev, int const *devlist);
kvclResult_t kvclCommDestroy(void *comm);
kvclResult_t kvclCommAbort(void *comm);
const char *kvclGetErrorString(kvclResult_t result);
kvclResult_t kvclCommCount(void *comm, int *count);
kvclResult_t kvclCommCrvDevice(void *comm, int *device);
kvclResult_t kvclCommUserRank(void *comm, int *rank);
int kvclLookupDMABuff(uint64_t addr, uint64_t size, int *fd);
kvclResult_t kvclReduce(void const *sendbuff, void *recvbuff, size_t count,
                        kvclDataType_t datatype, kvclRedOp_t op, int root, void *comm,
                        crvStreamHandle stream_handle);
kvclResult_t kvclBcast(void *buff, size_t count, kvclDataType_t datatype, int root, void *comm,
                       crvStreamHandle stream_handle);
kvclResult_t kvclBroadcast(void const *sendbuff, void *recvbuff, size_t count,
                           kvclDataType_t datatype, int root, void *comm,
                           crvStreamHandle stream_handle);
kvclResult_t kvclAllReduce(void const *sendbuff, void *recvbuff, size_t count,
                           kvclDataType_t datatype, kvclRedOp_t op, void *comm,
                           crvStreamHandle stream_handle);
kvclResult_t kvclReduceScatter(void const *sendbuff, void *recvbuff, size_t recvcount,
                               kvclDataType_t datatype, kvclRedOp_t op, void *comm,
                               crvStreamHandle stream_handle);
kvclResult_t kvclAllGather(void const *sendbuff, void *recvbuff, size_t sendcount,
                           kvclDataType_t datatype, void *comm, crvStreamHandle stream_handle);
kvclResult_t kvclAlltoAll(void const *sendbuff, void *recvbuff, size_t count,
                          kvclDataType_t datatype, void *comm, crvStreamHandle stream_handle);
kvclResult_t kvclBarrier(void *comm, crvStreamHandle stream_handle);
kvclResult_t kvclSend(void const *sendbuff, size_t count, kvclDataType_t datatype, int peer,
                      void *comm, crvStreamHandle stream);
kvclResult_t kvclRecv(void *recvbuff, size_t count, kvclDataType_t datatype, int peer,
                      void *comm, crvStreamHandle stream);
kvclResult_t kvclGroupStart();
kvclResult_t kvclGroupEnd();

// --- device extension calls ----------------------------------------------------------------
int kvclxCreateDevice(int ordinal, int *deviceId);
int kvclxOpenDevice(int deviceId);
int kvclxCloseDevice(int deviceId);
int kvclxSetDevice(int deviceId);
int kvclxLockDeviceAddress(void *const address, void **lockedAddress);
int kvclxUnlockDeviceAddress(void *const address);
int kvclxAcquireCollectiveStream(int deviceId, crvStreamHandle *stream);
int kvclxReleaseCollectiveStream(crvStreamHandle stream);
int kvclxAcquireCopyStream(int deviceId, crvStreamHandle *stream, kvclxMemcpyKind_t kind);
int kvclxReleaseCopyStream(crvStreamHandle stream);
int kvclxMalloc(void **address, size_t size);
int kvclxFree(void *address);
// Host sides must be memory of this process that the copy may read or write.
%rename(kvclxMemcpySync) checked_kvclxMemcpySync;
int checked_kvclxMemcpySync(void *dst, void const *src, size_t size, kvclxMemcpyKind_t kind);
%rename(kvclxPrepareStream) checked_kvclxPrepareStream;
int checked_kvclxPrepareStream(crvStreamHandle stream, void **events, size_t numEvents);
%rename(kvclxSubmitEvents) checked_kvclxSubmitEvents;
int checked_kvclxSubmitEvents(crvStreamHandle stream, void **events, size_t numEvents,
                              kvclxCallback_t callback, kvclxCallbackCookie_t cookie);
int kvclxStreamSynchronize(crvStreamHandle stream);
int kvclxGetExecutionOrder(int64_t orderId, int64_t *order);

// --- the module's own helpers --------------------------------------------------------------
void *int64_to_void_ptr(int64_t value);
int64_t void_ptr_to_int64(void *pointer);
void *as_comm_handle(intptr_t handle);
crvStreamHandle as_kvcl_stream_handle(intptr_t handle);
void **as_comm_handle_ptr(intptr_t *slot);
crvStreamHandle *as_kvcl_stream_handle_ptr(intptr_t *slot);
std::vector<uint8_t> *unique_id_to_byte_vector(kvclUniqueId const &id);
kvclUniqueId *unique_id_from_byte_vector(std::vector<uint8_t> const &bytes);
void *kvclxLockDeviceAddress2(int64_t address);
intptr_t kvclxMalloc2(size_t size);
int upload_data(void *destination, std::vector<float> const &data);
int upload_data(void *destination, std::vector<uint8_t> const &data);
int download_data(std::vector<float> &data, void const *source);
int download_data(std::vector<uint8_t> &data, void const *source);
int kvclxPrepareStream2(crvStreamHandle stream, std::vector<void *> const &events);
int kvclxSubmitEvents2(crvStreamHandle stream, std::vector<void *> const &events);
std::vector<float> *convert_data_to_float(std::vector<uint8_t> const &data, kvclDataType_t type);
std::vector<float> *convert_data_to_float(std::vector<uint8_t> const &data, kvclDataType_t type,
                                          std::vector<float> &buffer);
std::vector<uint8_t> *convert_float_to_data(std::vector<float> const &data, kvclDataType_t type);
std::vector<uint8_t> *convert_float_to_data(std::vector<float> const &data, kvclDataType_t type,
                                            std::vector<uint8_t> &buffer);

// Owned results (new vectors, ids, iterators) are freed when Python destroys them, whether or
// not SWIG's proxy module is imported: a Python object of an owned pointer frees it through the
// destructor its type was registered with, and without the proxy no type would have one. Each
// type gets a bare class holding its destructor; importing the proxy replaces it with the
// proxy's own class, which frees through the same function.
%{
#include <string>

namespace {

void GiveOwnedTypesDestructors(PyObject* module_dict) {
  static const char* const kTypes[] = {"SwigPyIterator", "ByteVector", "FloatVector",
                                       "VoidPtrVector", "kvclUniqueId"};
  for (const char* type : kTypes) {
    const std::string name(type);
    PyObject* destroy = PyDict_GetItemString(module_dict, ("delete_" + name).c_str());
    PyObject* enrol = PyDict_GetItemString(module_dict, (name + "_swigregister").c_str());
    if (destroy == nullptr || enrol == nullptr) continue;
    PyObject* klass = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N",
                                            type, Py_BuildValue("{sOss}", "__swig_destroy__",
                                                                destroy, "__module__",
                                                                "_kvcl_python_wrapper"));
    if (klass == nullptr) return;
    PyObject* done = PyObject_CallFunctionObjArgs(enrol, klass, nullptr);
    Py_DECREF(klass);
    if (done == nullptr) return;
    Py_DECREF(done);
  }
}

// SWIG's class plumbing trusts its callers: `<class>_swiginit(instance, pointer)` stores any
// object as the instance's pointer and `<class>_swigregister(class)` any object as the class
// new results get, and its operator dispatch (`SwigPyIterator___sub__`) answers a wrong
// argument count with a result and a pending exception at once. Every module function is
// called through this guard, which refuses the first two with TypeError unless given what the
// proxy gives them, and raises the pending exception of the third.
bool RefusedPlumbingArguments(const char* name, PyObject* args) {
  const std::string function(name);
  auto ends_with = [&function](const char* suffix) {
    const std::string tail(suffix);
    return function.size() > tail.size() &&
           function.compare(function.size() - tail.size(), tail.size(), tail) == 0;
  };
  const Py_ssize_t count = PyTuple_Check(args) ? PyTuple_GET_SIZE(args) : -1;
  if (ends_with("_swiginit")) {
    if (count == 2 && Py_TYPE(PyTuple_GET_ITEM(args, 0))->tp_dictoffset != 0 &&
        !SwigPyObject_Check(PyTuple_GET_ITEM(args, 0)) &&
        SWIG_Python_GetSwigThis(PyTuple_GET_ITEM(args, 0)) == nullptr &&
        SwigPyObject_Check(PyTuple_GET_ITEM(args, 1))) {
      return false;
    }
    PyErr_Format(PyExc_TypeError,
                 "%s takes a proxy instance not yet initialised and the pointer object made "
                 "for it",
                 name);
    return true;
  }
  if (ends_with("_swigregister")) {
    if (count == 1 && PyType_Check(PyTuple_GET_ITEM(args, 0))) return false;
    PyErr_Format(PyExc_TypeError, "%s takes one class", name);
    return true;
  }
  return false;
}

PyObject* CallGuarded(PyObject* original, PyObject* args) {
  const char* name = reinterpret_cast<PyCFunctionObject*>(original)->m_ml->ml_name;
  if (RefusedPlumbingArguments(name, args)) return nullptr;
  // Called directly rather than through the interpreter, which would turn the pending exception
  // into a SystemError.
  const int flags = PyCFunction_GET_FLAGS(original);
  const PyCFunction function = PyCFunction_GET_FUNCTION(original);
  PyObject* const bound = PyCFunction_GET_SELF(original);
  const Py_ssize_t count = PyTuple_GET_SIZE(args);
  PyObject* result = nullptr;
  if ((flags & (METH_O | METH_NOARGS)) != 0) {
    const Py_ssize_t wanted = (flags & METH_O) != 0 ? 1 : 0;
    if (count != wanted) {
      return PyErr_Format(PyExc_TypeError, "%s() takes %zd argument(s) (%zd given)", name,
                          wanted, count);
    }
    result = function(bound, wanted == 1 ? PyTuple_GET_ITEM(args, 0) : nullptr);
  } else if (flags == METH_VARARGS) {
    result = function(bound, args);
  } else {
    result = PyObject_Call(original, args, nullptr);
  }
  if (result != nullptr && PyErr_Occurred()) {
    Py_DECREF(result);
    return nullptr;
  }
  return result;
}

// Replaces each built-in function of the module by the guard bound to it, under the same name
// and documentation (the definitions live as long as the module's functions).
void GuardModuleFunctions(PyObject* module_dict) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  PyObject* names = PyList_New(0);
  if (names == nullptr) return;
  while (PyDict_Next(module_dict, &position, &key, &value)) {
    if (PyCFunction_Check(value) && PyList_Append(names, key) != 0) break;
  }
  for (Py_ssize_t i = 0; !PyErr_Occurred() && i < PyList_GET_SIZE(names); ++i) {
    PyObject* name = PyList_GET_ITEM(names, i);
    PyObject* original = PyDict_GetItem(module_dict, name);
    const PyMethodDef* own = reinterpret_cast<PyCFunctionObject*>(original)->m_ml;
    auto* definition = new PyMethodDef{own->ml_name, reinterpret_cast<PyCFunction>(CallGuarded),
                                       METH_VARARGS, own->ml_doc};
    PyObject* guarded = PyCFunction_NewEx(definition, original, nullptr);
    if (guarded == nullptr) break;
    if (PyDict_SetItem(module_dict, name, guarded) != 0) {
      Py_DECREF(guarded);
      break;
    }
    Py_DECREF(guarded);
  }
  Py_DECREF(names);
}

}  // namespace
%}
%init %{
  GiveOwnedTypesDestructors(d);
  if (PyErr_Occurred()) return NULL;
  GuardModuleFunctions(d);
  if (PyErr_Occurred()) return NULL;
%}
