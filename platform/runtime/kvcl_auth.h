// Secrets and proofs of the collective transport.
//
// Whoever holds a communicator id may join its world, so the id carries a random 128-bit secret
// and every connection (to the rendezvous, between ranks) opens with a challenge-response in both
// directions: each side sends a fresh nonce and answers the other's with an HMAC-SHA256 keyed by
// the secret. The secret itself never crosses the wire. Thread-safe (no state).
#ifndef PLATFORM_RUNTIME_KVCL_AUTH_H_
#define PLATFORM_RUNTIME_KVCL_AUTH_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kvusim {
namespace kvcl {

using Secret = std::array<uint8_t, 16>;
using Nonce = std::array<uint8_t, 16>;
using Mac = std::array<uint8_t, 32>;

// Fills `bytes` from the kernel's random source; false when it cannot.
bool RandomBytes(void* bytes, size_t size);

// Appends fields to the text a proof covers; the label keeps proofs of one role from being
// replayed as proofs of another.
class ProofInput {
 public:
  explicit ProofInput(const char* label) : data_(label) { data_.push_back('\0'); }
  ProofInput& Add(const void* bytes, size_t size) {
    data_.append(static_cast<const char*>(bytes), size);
    return *this;
  }
  template <typename T>
  ProofInput& Add(const T& value) {
    return Add(&value, sizeof(value));
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

Mac Prove(const Secret& secret, const ProofInput& input);
// Constant-time comparison of `mac` with the proof of `input`.
bool Verify(const Secret& secret, const ProofInput& input, const Mac& mac);

}  // namespace kvcl
}  // namespace kvusim

#endif  // PLATFORM_RUNTIME_KVCL_AUTH_H_
