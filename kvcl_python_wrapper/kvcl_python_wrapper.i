// The Python module _kvcl_python_wrapper: the collective library's calls, its device extension
// calls and its constants, with cells, id and vector helpers for out-parameters and buffers.
//
// The declarations below are the module's view of the library: they give each argument the type
// name its error messages show (size_t for counts, void * for communicators). Every wrapped call
// converts its arguments, calls the library once and returns the status as an int.
%module kvcl_python_wrapper

%{
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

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
// Standard exceptions that SWIG's own iterator methods declare (bad iterator types) are raised
// as their Python counterparts with their messages, rather than as wrapped C++ objects.
%include <std_except.i>

// The object of every method, destructor and member accessor (vectors, iterators, ids): None,
// or an object already destroyed, is refused rather than dereferenced.
%typemap(check) SWIGTYPE *self {
  if (!$1) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in method '$symname', argument $argnum of type '$1_type'");
}

// Every C++ exception becomes a Python exception, never a crash: the module's refusals (the
// conversions', ids that do not fit, iterators of destroyed vectors) as ValueError; a size no
// vector can hold (std::length_error) or memory running out as MemoryError, as Python's own
// containers do; anything else as RuntimeError.
%exception {
  try {
    $action
  } catch (const kvcl_wrapper::ConversionRefused& e) {
    SWIG_exception_fail(SWIG_ValueError, e.what());
  } catch (const std::out_of_range& e) {
    SWIG_exception_fail(SWIG_ValueError, e.what());
  } catch (const std::invalid_argument& e) {
    SWIG_exception_fail(SWIG_ValueError, e.what());
  } catch (const std::length_error&) {
    SWIG_exception_fail(SWIG_MemoryError, "in method '$symname': more elements than a vector can hold");
  } catch (const std::bad_alloc&) {
    SWIG_exception_fail(SWIG_MemoryError, "in method '$symname': out of memory");
  } catch (const std::exception& e) {
    SWIG_exception_fail(SWIG_RuntimeError, (std::string("in method '$symname': ") + e.what()).c_str());
  } catch (...) {
    SWIG_exception_fail(SWIG_RuntimeError, "in method '$symname': unknown C++ exception");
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
// The vectors' iterators are positions, not addresses: each keeps its vector's Python object
// alive and finds the vector again at every step, so that an iterator kept while the vector
// grew (and moved its storage) still reads the vector, and one kept after the vector was
// deleted by hand is refused instead of reading freed memory. A step past either end raises
// StopIteration, as iterating does. Every way the module hands out an iterator makes one of
// these: `iterator()` (and so `__iter__`) through the overloads of make_output_iterator below,
// begin/end/rbegin/rend and the results of erase/insert through the out typemaps.
%fragment("KvuCheckedIterator", "header", fragment="SwigPyIterator_T") %{
namespace kvcl_wrapper {

template <typename Iter>  // std::vector<T>::iterator or std::vector<T>::reverse_iterator
class CheckedIterator : public swig::SwigPyIterator_T<Iter> {
 public:
  typedef typename std::iterator_traits<Iter>::value_type value_type;
  typedef std::vector<value_type> Vector;
  static constexpr bool kReverse = !std::is_same<Iter, typename Vector::iterator>::value;

  // `owner` is the Python object of the vector (a proxy or its pointer object); `position`
  // counts from the front, or for a reverse iterator from the back.
  CheckedIterator(PyObject* owner, size_t position)
      : swig::SwigPyIterator_T<Iter>(Iter(), nullptr),
        owner_(reinterpret_cast<PyObject*>(SWIG_Python_GetSwigThis(owner))),
        position_(position) {}

  // The vector, or std::invalid_argument once it was deleted (its pointer object reads null).
  Vector* Live() const {
    Vector* vector = Held();
    if (vector == nullptr) throw std::invalid_argument("the iterator's vector was destroyed");
    return vector;
  }

  PyObject* value() const override {
    const Vector& vector = *Live();
    if (position_ >= vector.size()) throw swig::stop_iteration();
    const size_t index = kReverse ? vector.size() - 1 - position_ : position_;
    return swig::from_oper<value_type>()(vector[index]);
  }

  swig::SwigPyIterator* incr(size_t n = 1) override {
    const size_t size = Live()->size();
    if (position_ > size || n > size - position_) throw swig::stop_iteration();
    position_ += n;
    return this;
  }

  swig::SwigPyIterator* decr(size_t n = 1) override {
    Live();
    if (n > position_) throw swig::stop_iteration();
    position_ -= n;
    return this;
  }

  ptrdiff_t distance(const swig::SwigPyIterator& other) const override {
    const CheckedIterator& that = SameVector(other);
    return static_cast<ptrdiff_t>(that.position_) - static_cast<ptrdiff_t>(position_);
  }

  bool equal(const swig::SwigPyIterator& other) const override {
    const CheckedIterator& that = Kind(other);
    return Live() == that.Live() && position_ == that.position_;
  }

  swig::SwigPyIterator* copy() const override { return new CheckedIterator(*this); }

  // The iterator as an iterator of `vector`, argument `argument` of `method`; false with the
  // refusal in `refused` unless it is an iterator of that vector, at an element when
  // `element` (what erase removes) or else at most at the end.
  bool In(Vector* vector, const char* method, int argument, bool element, Iter* out,
          std::string* refused) const {
    const std::string where =
        std::string("in method '") + method + "', argument " + std::to_string(argument) + ": ";
    Vector* own = Held();
    if (own == nullptr) {
      *refused = where + "the iterator's vector was destroyed";
      return false;
    }
    if (own != vector) {
      *refused = where + "the iterator belongs to another vector";
      return false;
    }
    if (position_ > vector->size() || (element && position_ == vector->size())) {
      *refused = where + "the iterator is at " + std::to_string(position_) + " of a vector of " +
                 std::to_string(vector->size()) + (element ? ", not at an element" : ", past its end");
      return false;
    }
    *out = Begin(vector) + static_cast<ptrdiff_t>(position_);
    return true;
  }

  static Iter Begin(Vector* vector) { return BeginOf(vector, static_cast<Iter*>(nullptr)); }

 private:
  Vector* Held() const {
    PyObject* owner = owner_;
    return owner == nullptr ? nullptr
                            : static_cast<Vector*>(reinterpret_cast<SwigPyObject*>(owner)->ptr);
  }
  static typename Vector::iterator BeginOf(Vector* vector, typename Vector::iterator*) {
    return vector->begin();
  }
  static typename Vector::reverse_iterator BeginOf(Vector* vector,
                                                   typename Vector::reverse_iterator*) {
    return vector->rbegin();
  }
  static const CheckedIterator& Kind(const swig::SwigPyIterator& other) {
    const auto* that = dynamic_cast<const CheckedIterator*>(&other);
    if (that == nullptr) throw std::invalid_argument("bad iterator type");
    return *that;
  }
  const CheckedIterator& SameVector(const swig::SwigPyIterator& other) const {
    const CheckedIterator& that = Kind(other);
    if (Live() != that.Live()) throw std::invalid_argument("the iterators belong to different vectors");
    return that;
  }

  swig::SwigPtr_PyObject owner_;  // the vector's pointer object, held
  size_t position_;
};

// A new iterator at `at` of `vector`, whose Python object is `owner`.
template <typename Iter>
swig::SwigPyIterator* MakeCheckedIterator(PyObject* owner,
                                          typename CheckedIterator<Iter>::Vector* vector,
                                          const Iter& at) {
  return new CheckedIterator<Iter>(
      owner, static_cast<size_t>(at - CheckedIterator<Iter>::Begin(vector)));
}

}  // namespace kvcl_wrapper
%}
%fragment("KvuCheckedIterator");

// The body of an iterator argument's conversion (KVU_CHECKED_ITERATORS): ELEMENT, whether it
// must be at an element; BEFORE_START, whether it is a range's end before its start.
%define KVU_ITERATOR_ARGUMENT(ELEMENT, BEFORE_START)
  res = SWIG_ConvertPtr($input, SWIG_as_voidptrptr(&iter), swig::SwigPyIterator::descriptor(), 0);
  {
    const auto* checked = SWIG_IsOK(res) && iter ? dynamic_cast<kvcl_wrapper::CheckedIterator<$1_ltype> *>(iter) : nullptr;
    if (!checked) SWIG_exception_fail(SWIG_ArgError(SWIG_TypeError), "in method '$symname', argument $argnum of type '$type'");
    std::string refused;
    $1_ltype at;
    if (arg1 && !checked->In(arg1, "$symname", $argnum, ELEMENT, &at, &refused)) SWIG_exception_fail(SWIG_ValueError, refused.c_str());
    $1 = at;
    if (arg1 && (BEFORE_START)) SWIG_exception_fail(SWIG_ValueError, "in method '$symname', argument $argnum: the range ends before it starts");
  }
%enddef

%define KVU_CHECKED_ITERATORS(TYPE)
%{
namespace swig {
// Chosen over SWIG's own template for these vectors (by `iterator()`): `seq` is the vector's
// Python object, `first` its begin.
inline SwigPyIterator* make_output_iterator(const std::vector<TYPE>::iterator& current,
                                            const std::vector<TYPE>::iterator& first,
                                            const std::vector<TYPE>::iterator&, PyObject* seq) {
  return new kvcl_wrapper::CheckedIterator<std::vector<TYPE>::iterator>(
      seq, static_cast<size_t>(current - first));
}
}  // namespace swig
%}
%typemap(out, noblock=1) std::vector<TYPE>::iterator begin, std::vector<TYPE>::iterator end,
    std::vector<TYPE>::iterator erase, std::vector<TYPE>::iterator insert,
    std::vector<TYPE>::reverse_iterator rbegin, std::vector<TYPE>::reverse_iterator rend {
  $result = SWIG_NewPointerObj(kvcl_wrapper::MakeCheckedIterator<$1_ltype>(swig_obj[0], arg1, $1),
                               swig::SwigPyIterator::descriptor(), SWIG_POINTER_OWN);
}
// An iterator argument must be one of this vector's, at an element for erase; a range's end
// may not come before its start. (An iterator of a destroyed vector is refused here; a
// destroyed vector itself by the null check after the conversions.)
%typemap(in, noblock=1) std::vector<TYPE>::iterator pos (swig::SwigPyIterator *iter = 0, int res) {
  KVU_ITERATOR_ARGUMENT(std::strstr("$symname", "_erase") != nullptr, false)
}
%typemap(in, noblock=1) std::vector<TYPE>::iterator first (swig::SwigPyIterator *iter = 0, int res) {
  KVU_ITERATOR_ARGUMENT(false, false)
}
%typemap(in, noblock=1) std::vector<TYPE>::iterator last (swig::SwigPyIterator *iter = 0, int res) {
  KVU_ITERATOR_ARGUMENT(false, at < *&arg2)
}
%enddef
KVU_CHECKED_ITERATORS(uint8_t)
KVU_CHECKED_ITERATORS(float)
KVU_CHECKED_ITERATORS(void*)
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

// An id's bytes are handed out as a copy (bytes of the whole array), never as a pointer into
// the id, which would outlive it. Setting them takes a buffer of at most that many bytes (bytes,
// bytearray, memoryview, a NumPy array), copied in and zero after it; None is refused as before.
%typemap(out) uint8_t internal[1024] {
  $result = PyBytes_FromStringAndSize(reinterpret_cast<const char*>($1), $1_dim0);
}
%typemap(in) uint8_t internal[1024] (uint8_t copied[$1_dim0], Py_buffer view) {
  if ($input == Py_None) SWIG_exception_fail(SWIG_ValueError, "invalid null reference in variable 'internal' of type '$type'");
  if (PyObject_GetBuffer($input, &view, PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    SWIG_exception_fail(SWIG_TypeError, "in method '$symname', argument $argnum of type '$type'");
  }
  {
    const Py_ssize_t length = view.len;
    if (length > static_cast<Py_ssize_t>(sizeof(copied))) {
      PyBuffer_Release(&view);
      SWIG_exception_fail(SWIG_ValueError, ("in method '$symname', argument $argnum holds " + std::to_string(length) + " bytes, an id at most " + std::to_string(sizeof(copied))).c_str());
    }
    std::memset(copied, 0, sizeof(copied));
    if (length > 0) std::memcpy(copied, view.buf, static_cast<size_t>(length));
    PyBuffer_Release(&view);
  }
  $1 = copied;
}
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
