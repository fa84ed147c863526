// The floor under transport encryption: the raw library calls per packet,
// with nothing of the module around them. Run by bench/crypto_bench.py,
// which puts these figures beside the module's; it prints one line per
// measurement: "<cipher> <seal|open> <payload bytes> <ns per packet>".
//
// Besides the two ciphers the module uses, it times the other way to get
// XChaCha20-Poly1305 (HChaCha20 subkey from libsodium, then OpenSSL's
// ChaCha20-Poly1305), which is how the module's choice was made.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Buffer = std::vector<unsigned char>;

// Every packet authenticates these bytes (g_aad) without encrypting them, so a sealed packet is
// only kTagSize bytes longer than its payload.
constexpr std::size_t kHeaderSize = 12;  // the RTP header is the additional data
constexpr std::size_t kTagSize = 16;
// Packet indices, and so nonces, run from 0 to 127 in every round, so each round seals and opens
// the same 128 packets.
constexpr std::size_t kPackets = 128;

struct Workload {
  std::size_t payload;
  // One timed run makes rounds × kPackets calls; with 200 rounds that is 25600 calls.
  int rounds;  // passes over kPackets per repetition
  // Number of timed runs; only the fastest one is reported.
  int repeat;
};

// main fills the key and the additional data before any cipher is timed.
unsigned char g_key[32];
unsigned char g_aad[kHeaderSize];

// Exits straight away, so no context or buffer is freed on this path.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "crypto_floor: %s failed\n", what);
  std::exit(1);
}

// Zero-fills the nonce, then copies the low 32 bits of i into its first four bytes in host byte
// order. For a 24-byte nonce, bytes 16 to 23 therefore stay zero.
void nonce_for(std::size_t i, unsigned char* nonce, std::size_t size) {
  std::memset(nonce, 0, size);
  const auto value = static_cast<std::uint32_t>(i);
  std::memcpy(nonce, &value, 4);
}

// Best time per packet, in ns, of `repeat` runs of `rounds` x kPackets calls.
template <class Call>
double best_ns(const Workload& w, Call&& call) {
  // Taking the minimum across repeats drops runs slowed by other work on the machine.
  double best = 1e300;
  for (int r = 0; r < w.repeat; ++r) {
    const auto start = Clock::now();
    for (int round = 0; round < w.rounds; ++round) {
      for (std::size_t i = 0; i < kPackets; ++i) call(i);
    }
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // Turns a run's total time into time per call by dividing by rounds × kPackets.
    best = std::min(best, ns / (static_cast<double>(w.rounds) * kPackets));
  }
  return best;
}

// Built outside the timed loops, so the open timings measure only decryption and tag checks.
struct Sealed {
  std::vector<Buffer> packets;  // ciphertext then tag, packet i under nonce i
};

void report(const char* cipher, const char* op, std::size_t payload, double ns) {
  std::printf("%s %s %zu %.1f\n", cipher, op, payload, ns);
}

// The key is set once per context, so each timed call only resets the nonce, feeds the additional
// data and processes the payload.
void aes_gcm(const Workload& w, const Buffer& plaintext) {
  EVP_CIPHER_CTX* sealer = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* opener = EVP_CIPHER_CTX_new();
  // With no IV given here, the later per-packet inits pass only the nonce and keep the cipher and
  // key already set.
  if (EVP_EncryptInit_ex(sealer, EVP_aes_256_gcm(), nullptr, g_key, nullptr) != 1 ||
      EVP_DecryptInit_ex(opener, EVP_aes_256_gcm(), nullptr, g_key, nullptr) != 1) {
    fail("AES-256-GCM setup");
  }
  // The EVP update calls take int lengths.
  const int size = static_cast<int>(plaintext.size());
  // Every timed seal writes into this buffer, and every open decrypts into it.
  Buffer out(plaintext.size() + kTagSize);
  auto seal = [&](std::size_t i, unsigned char* dest) {
    unsigned char nonce[12];
    nonce_for(i, nonce, sizeof nonce);
    int n = 0;
    // The update with a null output feeds the additional data. Final adds no bytes for GCM, and
    // the tag goes right after the ciphertext, at dest + size.
    if (EVP_EncryptInit_ex(sealer, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(sealer, nullptr, &n, g_aad, kHeaderSize) != 1 ||
        EVP_EncryptUpdate(sealer, dest, &n, plaintext.data(), size) != 1 ||
        EVP_EncryptFinal_ex(sealer, dest + n, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(sealer, EVP_CTRL_GCM_GET_TAG, kTagSize, dest + size) != 1) {
      fail("AES-256-GCM seal");
    }
  };
  report("aes256gcm", "seal", plaintext.size(), best_ns(w, [&](std::size_t i) { seal(i, out.data()); }));

  // Packet i is sealed under nonce i, the nonce the open loop rebuilds from the same index.
  Sealed sealed;
  for (std::size_t i = 0; i < kPackets; ++i) {
    sealed.packets.emplace_back(plaintext.size() + kTagSize);
    seal(i, sealed.packets.back().data());
  }
  report("aes256gcm", "open", plaintext.size(), best_ns(w, [&](std::size_t i) {
           unsigned char nonce[12];
           nonce_for(i, nonce, sizeof nonce);
           unsigned char* packet = sealed.packets[i].data();
           int n = 0;
           // The expected tag is set before decrypting; Final fails if the computed tag differs,
           // and that ends the run through fail.
           if (EVP_DecryptInit_ex(opener, nullptr, nullptr, nullptr, nonce) != 1 ||
               EVP_CIPHER_CTX_ctrl(opener, EVP_CTRL_GCM_SET_TAG, kTagSize, packet + size) != 1 ||
               EVP_DecryptUpdate(opener, nullptr, &n, g_aad, kHeaderSize) != 1 ||
               EVP_DecryptUpdate(opener, out.data(), &n, packet, size) != 1 ||
               EVP_DecryptFinal_ex(opener, out.data() + n, &n) != 1) {
             fail("AES-256-GCM open");
           }
         }));
  EVP_CIPHER_CTX_free(sealer);
  EVP_CIPHER_CTX_free(opener);
}

// libsodium's one-shot AEAD keeps no context, so the key goes with every call.
void xchacha_sodium(const Workload& w, const Buffer& plaintext) {
  Buffer out(plaintext.size() + kTagSize);
  auto seal = [&](std::size_t i, unsigned char* dest) {
    unsigned char nonce[24];
    nonce_for(i, nonce, sizeof nonce);
    unsigned long long tag_size = 0;
    // Detached form: ciphertext goes to dest and the 16-byte tag straight after it, the same
    // layout as the OpenSSL variants.
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(dest, dest + plaintext.size(), &tag_size, plaintext.data(),
                                                        plaintext.size(), g_aad, kHeaderSize, nullptr, nonce, g_key);
  };
  report("xchacha20poly1305", "seal", plaintext.size(), best_ns(w, [&](std::size_t i) { seal(i, out.data()); }));
  Sealed sealed;
  for (std::size_t i = 0; i < kPackets; ++i) {
    sealed.packets.emplace_back(plaintext.size() + kTagSize);
    seal(i, sealed.packets.back().data());
  }
  report("xchacha20poly1305", "open", plaintext.size(), best_ns(w, [&](std::size_t i) {
           unsigned char nonce[24];
           nonce_for(i, nonce, sizeof nonce);
           const unsigned char* packet = sealed.packets[i].data();
           // A non-zero return means the tag did not verify.
           if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, packet, plaintext.size(),
                                                                   packet + plaintext.size(), g_aad, kHeaderSize,
                                                                   nonce, g_key) != 0) {
             fail("XChaCha20-Poly1305 open");
           }
         }));
}

// The alternative: HChaCha20 subkey per packet, OpenSSL's ChaCha20-Poly1305
// with nonce 0x00000000 || nonce[16..24].
void xchacha_hchacha_openssl(const Workload& w, const Buffer& plaintext) {
  // Only the cipher is fixed here; a fresh subkey and nonce are given on every packet.
  EVP_CIPHER_CTX* sealer = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* opener = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex(sealer, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex(opener, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1) {
    fail("ChaCha20-Poly1305 setup");
  }
  const int size = static_cast<int>(plaintext.size());
  Buffer out(plaintext.size() + kTagSize);
  auto seal = [&](std::size_t i, unsigned char* dest) {
    unsigned char nonce[24];
    nonce_for(i, nonce, sizeof nonce);
    unsigned char subkey[32];
    unsigned char inner[12] = {};
    // HChaCha20 derives the subkey from the key and the first 16 nonce bytes; the last 8 bytes
    // become the inner nonce, after four zero bytes.
    crypto_core_hchacha20(subkey, nonce, g_key, nullptr);
    std::memcpy(inner + 4, nonce + 16, 8);
    int n = 0;
    const bool ok = EVP_EncryptInit_ex(sealer, nullptr, nullptr, subkey, inner) == 1 &&
                    EVP_EncryptUpdate(sealer, nullptr, &n, g_aad, kHeaderSize) == 1 &&
                    EVP_EncryptUpdate(sealer, dest, &n, plaintext.data(), size) == 1 &&
                    EVP_EncryptFinal_ex(sealer, dest + n, &n) == 1 &&
                    EVP_CIPHER_CTX_ctrl(sealer, EVP_CTRL_AEAD_GET_TAG, kTagSize, dest + size) == 1;
    // The subkey is wiped before the result is checked, so a failed call leaves it wiped as well.
    sodium_memzero(subkey, sizeof subkey);
    if (!ok) fail("HChaCha20 + ChaCha20-Poly1305 seal");
  };
  report("xchacha20poly1305-hchacha-openssl", "seal", plaintext.size(),
         best_ns(w, [&](std::size_t i) { seal(i, out.data()); }));

  // Same bytes as libsodium's construction, or the comparison is void.
  Buffer reference(plaintext.size() + kTagSize);
  // Runs once, outside the timing. Index 7 is sealed both ways and the buffers, ciphertext and
  // tag, must match byte for byte.
  unsigned char nonce[24];
  nonce_for(7, nonce, sizeof nonce);
  unsigned long long tag_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(reference.data(), reference.data() + plaintext.size(), &tag_size,
                                                      plaintext.data(), plaintext.size(), g_aad, kHeaderSize, nullptr,
                                                      nonce, g_key);
  // This overwrites out, which the timed loop above also used; its size matches reference, so the
  // comparison covers every byte.
  seal(7, out.data());
  if (out != reference) fail("byte-identical XChaCha20-Poly1305 output");

  Sealed sealed;
  for (std::size_t i = 0; i < kPackets; ++i) {
    sealed.packets.emplace_back(plaintext.size() + kTagSize);
    seal(i, sealed.packets.back().data());
  }
  report("xchacha20poly1305-hchacha-openssl", "open", plaintext.size(), best_ns(w, [&](std::size_t i) {
           unsigned char packet_nonce[24];
           nonce_for(i, packet_nonce, sizeof packet_nonce);
           unsigned char subkey[32];
           unsigned char inner[12] = {};
           crypto_core_hchacha20(subkey, packet_nonce, g_key, nullptr);
           std::memcpy(inner + 4, packet_nonce + 16, 8);
           unsigned char* packet = sealed.packets[i].data();
           int n = 0;
           // Same derivation as sealing, repeated per packet inside the timed loop, so the open
           // figure includes the HChaCha20 cost.
           const bool ok = EVP_DecryptInit_ex(opener, nullptr, nullptr, subkey, inner) == 1 &&
                           EVP_CIPHER_CTX_ctrl(opener, EVP_CTRL_AEAD_SET_TAG, kTagSize, packet + size) == 1 &&
                           EVP_DecryptUpdate(opener, nullptr, &n, g_aad, kHeaderSize) == 1 &&
                           EVP_DecryptUpdate(opener, out.data(), &n, packet, size) == 1 &&
                           EVP_DecryptFinal_ex(opener, out.data() + n, &n) == 1;
           sodium_memzero(subkey, sizeof subkey);
           if (!ok) fail("HChaCha20 + ChaCha20-Poly1305 open");
         }));
  EVP_CIPHER_CTX_free(sealer);
  EVP_CIPHER_CTX_free(opener);
}

}  // namespace

int main(int argc, char** argv) {
  // --quick cuts each workload to 40 rounds and 3 repeats, instead of 200 and 7.
  const bool quick = argc > 1 && std::string_view(argv[1]) == "--quick";
  // libsodium must be initialised before its first call; a negative return means it could not be.
  if (sodium_init() < 0) fail("sodium_init");
  // Fixed key bytes 1, 8, 15, … so every run encrypts the same data.
  for (std::size_t i = 0; i < sizeof g_key; ++i) g_key[i] = static_cast<unsigned char>(i * 7 + 1);
  for (std::size_t i = 0; i < sizeof g_aad; ++i) g_aad[i] = static_cast<unsigned char>(0x80 + i);
  // Each payload size runs all three ciphers in turn, and each cipher prints a seal line and an
  // open line: six lines per size, twelve in all.
  for (const std::size_t payload : {std::size_t{1200}, std::size_t{160}}) {
    const Workload w{payload, quick ? 40 : 200, quick ? 3 : 7};
    Buffer plaintext(payload);
    // Byte i holds i mod 256, so a 1200-byte payload repeats its pattern.
    for (std::size_t i = 0; i < payload; ++i) plaintext[i] = static_cast<unsigned char>(i);
    aes_gcm(w, plaintext);
    xchacha_sodium(w, plaintext);
    xchacha_hchacha_openssl(w, plaintext);
  }
  return 0;
}
