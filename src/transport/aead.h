// The two AEAD ciphers of transport encryption, as thin wrappers over the
// libraries that implement them (OpenSSL for AES-256-GCM, libsodium for
// XChaCha20-Poly1305). No library header leaks out of here, so the rest of
// the core compiles where the libraries are not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace quillon::transport {

using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

inline constexpr std::size_t kAeadKeySize = 32;
inline constexpr std::size_t kAeadTagSize = 16;

enum class AeadAlgorithm : std::uint8_t {
  Aes256Gcm,          // 12-byte nonce
  XChaCha20Poly1305,  // 24-byte nonce, the IETF construction
};

constexpr std::size_t aead_nonce_size(AeadAlgorithm algorithm) {
  return algorithm == AeadAlgorithm::Aes256Gcm ? 12 : 24;
}

// Why `algorithm` cannot run on this machine, or nullptr when it can. On
// Windows, AES-256-GCM needs AES-NI, PCLMULQDQ and AVX.
const char* aead_unavailable(AeadAlgorithm algorithm);

// One key, prepared once. Not thread-safe: callers serialise use.
class Aead {
 public:
  // `key` must be kAeadKeySize bytes. nullptr if the library fails to set
  // up the cipher.
  static std::unique_ptr<Aead> create(AeadAlgorithm algorithm, Bytes key);

  Aead() = default;
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;
  virtual ~Aead() = default;

  virtual AeadAlgorithm algorithm() const = 0;

  // Writes the ciphertext then the 16-byte tag into `out`, which holds
  // exactly plaintext.size() + kAeadTagSize bytes and may start at
  // plaintext.data() (in place). `nonce` has aead_nonce_size() bytes.
  [[nodiscard]] virtual bool seal(Bytes nonce, Bytes aad, Bytes plaintext, MutableBytes out) = 0;

  // Checks and decrypts `sealed` (ciphertext then tag) into `out`, which
  // holds exactly sealed.size() - kAeadTagSize bytes and may start at
  // sealed.data(). False when `sealed` is shorter than the tag or does not
  // authenticate; `out` then holds nothing worth keeping.
  [[nodiscard]] virtual bool open(Bytes nonce, Bytes aad, Bytes sealed, MutableBytes out) = 0;
};

}  // namespace quillon::transport
