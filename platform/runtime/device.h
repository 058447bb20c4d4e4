// Device: one simulated accelerator, its fixed properties and its memory.
//
// Devices are created when the runtime initialises, one per KVUSIM_DEVICE_COUNT, and live until
// crvDestroy. Whether a device is acquired, and which streams and events belong to it, is the
// runtime's bookkeeping (runtime.h); a Device only describes the hardware. The properties are
// constant after construction; the arena does its own locking.
#ifndef PLATFORM_RUNTIME_DEVICE_H_
#define PLATFORM_RUNTIME_DEVICE_H_

#include <cstdint>
#include <string>

#include "corvane/corvane.h"
#include "device_arena.h"

namespace kvusim {

class Device {
 public:
  static constexpr uint32_t kComputeEngines = 1;
  static constexpr uint32_t kCopyEngines = 3;
  static constexpr uint32_t kApiVersion = 1;

  Device(uint32_t id, crvDeviceType type, uint64_t memory_bytes, uint32_t max_dims);

  uint32_t id() const { return id_; }
  uint32_t module_id() const { return id_; }
  crvDeviceType type() const { return type_; }
  uint32_t max_dims() const { return max_dims_; }
  const std::string& bus_name() const { return bus_name_; }  // "sim:<id>"
  std::string name() const;                                  // "KVU-SIM" + generation
  void FillInfo(crvDeviceInfo* info) const;

  DeviceArena& arena() { return arena_; }
  const DeviceArena& arena() const { return arena_; }

 private:
  const uint32_t id_;
  const crvDeviceType type_;
  const uint32_t max_dims_;
  const std::string bus_name_;
  DeviceArena arena_;
};

}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_DEVICE_H_
