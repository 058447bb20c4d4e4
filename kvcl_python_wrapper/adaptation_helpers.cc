#include "kvcl_python_wrapper/adaptation_helpers.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "kvcl_python_wrapper/data_conversions.h"

namespace kvcl_wrapper {
namespace {

// Guarded by its own mutex as well as the interpreter lock: cells may be freed from a
// destructor on any thread that holds the lock.
std::mutex cells_mutex;
std::unordered_map<const void*, size_t>& Cells() {
  static auto* cells = new std::unordered_map<const void*, size_t>();
  return *cells;
}

}  // namespace

namespace internal {
void RememberCellBytes(const void* cell, size_t bytes) {
  std::lock_guard<std::mutex> lock(cells_mutex);
  Cells()[cell] = bytes;
}
}  // namespace internal

void ForgetCell(const void* cell) {
  if (cell == nullptr) return;
  std::lock_guard<std::mutex> lock(cells_mutex);
  Cells().erase(cell);
}

size_t CellBytes(const void* address) {
  std::lock_guard<std::mutex> lock(cells_mutex);
  const auto it = Cells().find(address);
  return it == Cells().end() ? 0 : it->second;
}

void RequireCellHolds(const char* call, int argument, const void* cell, size_t count,
                      size_t element_bytes, const char* what) {
  if (cell == nullptr || count == 0) return;
  const size_t bytes = CellBytes(cell);
  if (bytes == 0) {
    throw std::invalid_argument(std::string("in method '") + call + "', argument " +
                                std::to_string(argument) +
                                " is not a live cell of this module");
  }
  if (bytes / element_bytes < count) {
    throw std::invalid_argument(std::string("in method '") + call + "', argument " +
                                std::to_string(argument) + " holds " +
                                std::to_string(bytes / element_bytes) + " " + what +
                                "(s), the call needs " + std::to_string(count));
  }
}

bool HostRangeMapped(const void* address, size_t size, bool write) {
  const uintptr_t begin = reinterpret_cast<uintptr_t>(address);
  if (size > UINTPTR_MAX - begin) return false;
  const uintptr_t end = begin + size;
  FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return false;
  // The mappings come in address order; walk those that cover the range without a gap.
  uintptr_t covered = begin;
  char line[512];
  while (covered < end && std::fgets(line, sizeof(line), maps) != nullptr) {
    uintptr_t from = 0;
    uintptr_t to = 0;
    char perms[5] = {};
    const bool whole_line = std::strchr(line, '\n') != nullptr;
    if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %4s", &from, &to, perms) == 3 &&
        to > covered) {
      if (from > covered) break;  // a gap
      if (perms[0] != 'r' || (write && perms[1] != 'w')) break;
      covered = to;
    }
    // Skip the rest of an overlong line (a long path).
    while (!whole_line && std::fgets(line, sizeof(line), maps) != nullptr &&
           std::strchr(line, '\n') == nullptr) {
    }
  }
  std::fclose(maps);
  return covered >= end;
}

}  // namespace kvcl_wrapper

void* int64_to_void_ptr(int64_t value) { return reinterpret_cast<void*>(value); }

int64_t void_ptr_to_int64(void* pointer) { return reinterpret_cast<int64_t>(pointer); }

void* as_comm_handle(intptr_t handle) { return reinterpret_cast<void*>(handle); }

crvStreamHandle as_kvcl_stream_handle(intptr_t handle) {
  return reinterpret_cast<crvStreamHandle>(handle);
}

void** as_comm_handle_ptr(intptr_t* cell) { return reinterpret_cast<void**>(cell); }

crvStreamHandle* as_kvcl_stream_handle_ptr(intptr_t* cell) {
  return reinterpret_cast<crvStreamHandle*>(cell);
}

std::vector<uint8_t>* unique_id_to_byte_vector(const kvclUniqueId& id) {
  if (id.length > sizeof(id.internal)) {
    throw std::out_of_range("kvclUniqueId length " + std::to_string(id.length) +
                            " exceeds its " + std::to_string(sizeof(id.internal)) + " bytes");
  }
  return new std::vector<uint8_t>(id.internal, id.internal + id.length);
}

kvclUniqueId* unique_id_from_byte_vector(const std::vector<uint8_t>& bytes) {
  auto* id = new kvclUniqueId();
  if (bytes.size() > sizeof(id->internal)) {
    delete id;
    throw std::out_of_range("a kvclUniqueId holds at most " + std::to_string(sizeof(id->internal)) +
                            " bytes, got " + std::to_string(bytes.size()));
  }
  if (!bytes.empty()) std::memcpy(id->internal, bytes.data(), bytes.size());
  id->length = bytes.size();
  return kvcl_wrapper::RememberCell(id);
}

void* kvclxLockDeviceAddress2(int64_t address) {
  void* locked = nullptr;
  if (kvclxLockDeviceAddress(reinterpret_cast<void*>(address), &locked) != 0) return nullptr;
  return locked;
}

intptr_t kvclxMalloc2(size_t size) {
  void* address = nullptr;
  if (kvclxMalloc(&address, size) != 0) return 0;
  return reinterpret_cast<intptr_t>(address);
}

namespace {

template <typename T>
int Upload(void* destination, const std::vector<T>& data) {
  return kvclxMemcpySync(destination, data.data(), data.size() * sizeof(T),
                         kvclxMemcpyHostToDevice);
}

template <typename T>
int Download(std::vector<T>& data, void const* source) {
  return kvclxMemcpySync(data.data(), source, data.size() * sizeof(T), kvclxMemcpyDeviceToHost);
}

// The library takes a mutable array; the vector stays untouched.
std::vector<void*> ArrayOf(const std::vector<void*>& events) { return events; }

}  // namespace

int upload_data(void* destination, const std::vector<float>& data) {
  return Upload(destination, data);
}
int upload_data(void* destination, const std::vector<uint8_t>& data) {
  return Upload(destination, data);
}
int download_data(std::vector<float>& data, void const* source) { return Download(data, source); }
int download_data(std::vector<uint8_t>& data, void const* source) {
  return Download(data, source);
}

int kvclxPrepareStream2(crvStreamHandle stream, const std::vector<void*>& events) {
  std::vector<void*> array = ArrayOf(events);
  return kvclxPrepareStream(stream, array.empty() ? nullptr : array.data(), array.size());
}

int kvclxSubmitEvents2(crvStreamHandle stream, const std::vector<void*>& events) {
  std::vector<void*> array = ArrayOf(events);
  return kvclxSubmitEvents(stream, array.empty() ? nullptr : array.data(), array.size(), nullptr,
                           nullptr);
}

int checked_kvclCommInitAll(void** comm, int ndev, const int* devlist) {
  if (ndev > 0) {
    kvcl_wrapper::RequireCellHolds("kvclCommInitAll", 1, comm, static_cast<size_t>(ndev),
                                   sizeof(void*), "handle");
    kvcl_wrapper::RequireCellHolds("kvclCommInitAll", 3, devlist, static_cast<size_t>(ndev),
                                   sizeof(int), "device");
  }
  return kvclCommInitAll(comm, ndev, devlist);
}

int checked_kvclxPrepareStream(crvStreamHandle stream, void** events, size_t numEvents) {
  kvcl_wrapper::RequireCellHolds("kvclxPrepareStream", 2, events, numEvents, sizeof(void*),
                                 "event");
  return kvclxPrepareStream(stream, events, numEvents);
}

int checked_kvclxSubmitEvents(crvStreamHandle stream, void** events, size_t numEvents,
                              kvclxCallback_t callback, kvclxCallbackCookie_t cookie) {
  kvcl_wrapper::RequireCellHolds("kvclxSubmitEvents", 2, events, numEvents, sizeof(void*),
                                 "event");
  return kvclxSubmitEvents(stream, events, numEvents, callback, cookie);
}

namespace {

// A device address of the runtime: one that can be locked (and is unlocked again at once).
bool IsDeviceAddress(const void* address) {
  void* locked = nullptr;
  void* const device = const_cast<void*>(address);
  if (kvclxLockDeviceAddress(device, &locked) != 0) return false;
  kvclxUnlockDeviceAddress(device);
  return true;
}

void RequireHostSide(const void* address, size_t size, bool write, int argument) {
  if (address == nullptr) return;  // the library refuses it
  if (!kvcl_wrapper::HostRangeMapped(address, size, write)) {
    throw std::invalid_argument(
        std::string("in method 'kvclxMemcpySync', argument ") + std::to_string(argument) +
        ": host memory at " + std::to_string(reinterpret_cast<uintptr_t>(address)) + " of " +
        std::to_string(size) + " bytes is not mapped " + (write ? "writable" : "readable") +
        " in this process");
  }
}

}  // namespace

int checked_kvclxMemcpySync(void* dst, const void* src, size_t size, kvclxMemcpyKind_t kind) {
  if (size > 0) {
    bool dst_host = false;
    bool src_host = false;
    switch (kind) {
      case kvclxMemcpyHostToHost:
        dst_host = src_host = true;
        break;
      case kvclxMemcpyHostToDevice:
        src_host = true;
        break;
      case kvclxMemcpyDeviceToHost:
        dst_host = true;
        break;
      case kvclxMemcpyDefault:
        dst_host = dst != nullptr && !IsDeviceAddress(dst);
        src_host = src != nullptr && !IsDeviceAddress(src);
        break;
      default:  // device to device, or a kind the library refuses
        break;
    }
    if (dst_host) RequireHostSide(dst, size, /*write=*/true, 1);
    if (src_host) RequireHostSide(src, size, /*write=*/false, 2);
  }
  return kvclxMemcpySync(dst, src, size, kind);
}

std::vector<float>* convert_data_to_float(const std::vector<uint8_t>& data, kvclDataType_t type) {
  return new std::vector<float>(kvcl_wrapper::convert_data_to_float(data, type));
}

std::vector<float>* convert_data_to_float(const std::vector<uint8_t>& data, kvclDataType_t type,
                                          std::vector<float>& buffer) {
  std::vector<float> taken = std::move(buffer);
  buffer.clear();
  return new std::vector<float>(kvcl_wrapper::convert_data_to_float(data, type, std::move(taken)));
}

std::vector<uint8_t>* convert_float_to_data(const std::vector<float>& data, kvclDataType_t type) {
  return new std::vector<uint8_t>(kvcl_wrapper::convert_float_to_data(data, type));
}

std::vector<uint8_t>* convert_float_to_data(const std::vector<float>& data, kvclDataType_t type,
                                            std::vector<uint8_t>& buffer) {
  std::vector<uint8_t> taken = std::move(buffer);
  buffer.clear();
  return new std::vector<uint8_t>(
      kvcl_wrapper::convert_float_to_data(data, type, std::move(taken)));
}
