#include "kvcl_auth.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <cerrno>

namespace kvusim {
namespace kvcl {

bool RandomBytes(void* bytes, size_t size) {
  auto* out = static_cast<uint8_t*>(bytes);
  while (size > 0) {
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

Mac Prove(const Secret& secret, const ProofInput& input) {
  Mac mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data().data()), input.data().size(),
       mac.data(), &length);
  return mac;
}

bool Verify(const Secret& secret, const ProofInput& input, const Mac& mac) {
  const Mac expected = Prove(secret, input);
  return CRYPTO_memcmp(expected.data(), mac.data(), mac.size()) == 0;
}

}  // namespace kvcl
}  // namespace kvusim
