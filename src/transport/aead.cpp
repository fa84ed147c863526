#include "transport/aead.h"

#if !defined(_WIN32)
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#endif
#include <sodium.h>

#include <array>
#include <climits>
#include <cstring>

namespace quillon::transport {

namespace {

#if !defined(_WIN32)
// OpenSSL counts in int.
bool fits_int(std::size_t size) { return size <= static_cast<std::size_t>(INT_MAX); }

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// AES-256-GCM from OpenSSL's built-in default provider, in a library context
// of our own that is never configured: no configuration file is read (the
// wheel's OpenSSL keeps the build machine's paths, and a target's file may
// name other providers or none) and no provider module is loaded. The
// process's own OpenSSL setup is left alone. Kept for the process's life.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* const cipher = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
    if (library == nullptr) return nullptr;
    if (OSSL_PROVIDER_load(library, "default") == nullptr) {
      OSSL_LIB_CTX_free(library);
      return nullptr;
    }
    return EVP_CIPHER_fetch(library, "AES-256-GCM", nullptr);
  }();
  return cipher;
}

// AES-256-GCM from OpenSSL's EVP: one context per direction, keyed once
// (key schedule and GHASH key precomputed); only the IV changes per packet.
// The contexts are cleansed when freed.
class Aes256Gcm final : public Aead {
 public:
  static std::unique_ptr<Aead> create(Bytes key) {
    const EVP_CIPHER* cipher = aes_256_gcm();
    CipherContext sealer(EVP_CIPHER_CTX_new());
    CipherContext opener(EVP_CIPHER_CTX_new());
    if (cipher == nullptr || !sealer || !opener) return nullptr;
    if (EVP_EncryptInit_ex(sealer.get(), cipher, nullptr, key.data(), nullptr) != 1 ||
        EVP_DecryptInit_ex(opener.get(), cipher, nullptr, key.data(), nullptr) != 1) {
      return nullptr;
    }
    return std::unique_ptr<Aead>(new Aes256Gcm(std::move(sealer), std::move(opener)));
  }

  AeadAlgorithm algorithm() const override { return AeadAlgorithm::Aes256Gcm; }

  bool seal(Bytes nonce, Bytes aad, Bytes plaintext, MutableBytes out) override {
    if (nonce.size() != 12 || out.size() != plaintext.size() + kAeadTagSize ||
        !fits_int(aad.size()) || !fits_int(plaintext.size())) {
      return false;
    }
    EVP_CIPHER_CTX* context = sealer_.get();
    int written = 0;
    int final_written = 0;
    return EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_EncryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_EncryptUpdate(context, out.data(), &written, plaintext.data(),
                             static_cast<int>(plaintext.size())) == 1 &&
           EVP_EncryptFinal_ex(context, out.data() + written, &final_written) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize),
                               out.data() + plaintext.size()) == 1;
  }

  bool open(Bytes nonce, Bytes aad, Bytes sealed, MutableBytes out) override {
    if (nonce.size() != 12 || sealed.size() < kAeadTagSize ||
        out.size() != sealed.size() - kAeadTagSize || !fits_int(aad.size()) ||
        !fits_int(sealed.size())) {
      return false;
    }
    const std::size_t length = sealed.size() - kAeadTagSize;
    // Copied first: decrypting in place must not be able to touch it.
    std::array<std::uint8_t, kAeadTagSize> tag;
    std::memcpy(tag.data(), sealed.data() + length, kAeadTagSize);
    EVP_CIPHER_CTX* context = opener_.get();
    int written = 0;
    int final_written = 0;
    return EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
           EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize),
                               tag.data()) == 1 &&
           EVP_DecryptUpdate(context, nullptr, &written, aad.data(), static_cast<int>(aad.size())) == 1 &&
           EVP_DecryptUpdate(context, out.data(), &written, sealed.data(), static_cast<int>(length)) == 1 &&
           EVP_DecryptFinal_ex(context, out.data() + written, &final_written) == 1;
  }

 private:
  Aes256Gcm(CipherContext sealer, CipherContext opener)
      : sealer_(std::move(sealer)), opener_(std::move(opener)) {}

  CipherContext sealer_;
  CipherContext opener_;
};
#else
// Windows has no OpenSSL to rely on: AES-256-GCM from libsodium, keyed once
// (key schedule and GHASH key precomputed in its state). It needs AES-NI
// and PCLMULQDQ, which every x86-64 processor Windows 11 supports has.
class Aes256Gcm final : public Aead {
 public:
  static std::unique_ptr<Aead> create(Bytes key) {
    if (aead_unavailable(AeadAlgorithm::Aes256Gcm) != nullptr) return nullptr;
    auto cipher = std::unique_ptr<Aes256Gcm>(new Aes256Gcm());
    if (crypto_aead_aes256gcm_beforenm(&cipher->state_, key.data()) != 0) return nullptr;
    return cipher;
  }

  ~Aes256Gcm() override { sodium_memzero(&state_, sizeof state_); }

  AeadAlgorithm algorithm() const override { return AeadAlgorithm::Aes256Gcm; }

  bool seal(Bytes nonce, Bytes aad, Bytes plaintext, MutableBytes out) override {
    if (nonce.size() != crypto_aead_aes256gcm_NPUBBYTES || out.size() != plaintext.size() + kAeadTagSize) {
      return false;
    }
    unsigned long long tag_size = 0;
    return crypto_aead_aes256gcm_encrypt_detached_afternm(out.data(), out.data() + plaintext.size(), &tag_size,
                                                          plaintext.data(), plaintext.size(), aad.data(),
                                                          aad.size(), nullptr, nonce.data(), &state_) == 0;
  }

  bool open(Bytes nonce, Bytes aad, Bytes sealed, MutableBytes out) override {
    if (nonce.size() != crypto_aead_aes256gcm_NPUBBYTES || sealed.size() < kAeadTagSize ||
        out.size() != sealed.size() - kAeadTagSize) {
      return false;
    }
    const std::size_t length = sealed.size() - kAeadTagSize;
    // libsodium decrypts and authenticates in one pass, reading the tag
    // only after the last block; on a mismatch it overwrites `out`.
    return crypto_aead_aes256gcm_decrypt_detached_afternm(out.data(), nullptr, sealed.data(), length,
                                                          sealed.data() + length, aad.data(), aad.size(),
                                                          nonce.data(), &state_) == 0;
  }

 private:
  Aes256Gcm() = default;

  crypto_aead_aes256gcm_state state_;
};

static_assert(crypto_aead_aes256gcm_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_aes256gcm_ABYTES == kAeadTagSize);
static_assert(crypto_aead_aes256gcm_NPUBBYTES == aead_nonce_size(AeadAlgorithm::Aes256Gcm));
#endif

// XChaCha20-Poly1305 (IETF) from libsodium, which derives the HChaCha20
// subkey per packet and wipes it itself. Measured here against HChaCha20
// plus OpenSSL's ChaCha20-Poly1305 (bench/crypto_floor.cpp), libsodium's
// one call was the faster. The key bytes are wiped on destruction.
class XChaCha20Poly1305 final : public Aead {
 public:
  static std::unique_ptr<Aead> create(Bytes key) {
    if (sodium_init() < 0) return nullptr;
    return std::unique_ptr<Aead>(new XChaCha20Poly1305(key));
  }

  ~XChaCha20Poly1305() override { sodium_memzero(key_.data(), key_.size()); }

  AeadAlgorithm algorithm() const override { return AeadAlgorithm::XChaCha20Poly1305; }

  bool seal(Bytes nonce, Bytes aad, Bytes plaintext, MutableBytes out) override {
    if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
        out.size() != plaintext.size() + kAeadTagSize) {
      return false;
    }
    unsigned long long tag_size = 0;
    return crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
               out.data(), out.data() + plaintext.size(), &tag_size, plaintext.data(),
               plaintext.size(), aad.data(), aad.size(), nullptr, nonce.data(), key_.data()) == 0;
  }

  bool open(Bytes nonce, Bytes aad, Bytes sealed, MutableBytes out) override {
    if (nonce.size() != crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ||
        sealed.size() < kAeadTagSize || out.size() != sealed.size() - kAeadTagSize) {
      return false;
    }
    const std::size_t length = sealed.size() - kAeadTagSize;
    // libsodium checks the tag before it writes any plaintext.
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
               out.data(), nullptr, sealed.data(), length, sealed.data() + length, aad.data(),
               aad.size(), nonce.data(), key_.data()) == 0;
  }

 private:
  explicit XChaCha20Poly1305(Bytes key) { std::memcpy(key_.data(), key.data(), key_.size()); }

  std::array<std::uint8_t, kAeadKeySize> key_;
};

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == kAeadKeySize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kAeadTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES ==
              aead_nonce_size(AeadAlgorithm::XChaCha20Poly1305));

}  // namespace

const char* aead_unavailable([[maybe_unused]] AeadAlgorithm algorithm) {
#if defined(_WIN32)
  if (algorithm == AeadAlgorithm::Aes256Gcm && (sodium_init() < 0 || !crypto_aead_aes256gcm_is_available())) {
    return "AES-256-GCM needs a processor with AES-NI, PCLMULQDQ and AVX";
  }
#endif
  return nullptr;
}

std::unique_ptr<Aead> Aead::create(AeadAlgorithm algorithm, Bytes key) {
  if (key.size() != kAeadKeySize) return nullptr;
  switch (algorithm) {
    case AeadAlgorithm::Aes256Gcm: return Aes256Gcm::create(key);
    case AeadAlgorithm::XChaCha20Poly1305: return XChaCha20Poly1305::create(key);
  }
  return nullptr;
}

}  // namespace quillon::transport
