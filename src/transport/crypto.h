// Transport encryption of RTP and RTCP in the two "rtpsize" AEAD modes: the
// key, cipher and nonce counter shared by every sealer of one call, the
// sealing of one packet, and the parsing and opening of received packets.
//
// Sealed packet: header (clear, the additional data), ciphertext, 16-byte
// tag, 4-byte nonce suffix (the counter value, little-endian). The nonce is
// the suffix followed by zero bytes up to the cipher's nonce size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "transport/aead.h"

namespace quillon::transport {

inline constexpr std::string_view kAes256GcmMode = "aead_aes256_gcm_rtpsize";
inline constexpr std::string_view kXChaCha20Poly1305Mode = "aead_xchacha20_poly1305_rtpsize";

inline constexpr std::size_t kNonceSuffixSize = 4;
// What sealing adds behind the payload.
inline constexpr std::size_t kSealOverhead = kAeadTagSize + kNonceSuffixSize;
// The suffix of the first packet every new state seals.
inline constexpr std::uint32_t kInitialNonce = 0;
// Every 32-bit suffix once; a key must never see a suffix twice.
inline constexpr std::uint64_t kNonceSuffixCount = std::uint64_t{1} << 32;

inline constexpr const char* kEncryptionFailed = "transport encryption failed";
inline constexpr const char* kDecryptionFailed = "transport decryption failed";
inline constexpr const char* kCryptoLockPoisoned = "Transport crypto lock poisoned";
inline constexpr const char* kRtcpTooShort = "RTCP packet is too short for the requested header length";
inline constexpr const char* kRtcpShorterThanHeader = "RTCP packet length is shorter than the protected header";
inline constexpr const char* kRtcpPayloadTooShort = "RTCP payload is shorter than the compound packet length";

// "invalid key length 16, expected 32"
Error invalid_key_length(std::size_t length);

// The mode string, compared exactly; ValueError for any other.
Result<AeadAlgorithm> parse_mode(std::string_view mode);

// ---------------------------------------------------------------------------
// Received RTP.

// The fields of a received RTP packet that decide how it is opened.
//
//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// |V=2|P|X|  CC   |M|     PT      |       sequence number         |
// |                           timestamp                           |
// |                             SSRC                              |
// |                     CSRC list (CC x 4 bytes)                  |
// |      extension profile        |    extension length (words)   |  if X
struct RtpHeader {
  std::uint8_t payload_type = 0;
  bool marker = false;
  bool padding = false;
  bool extension = false;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  std::uint16_t extension_profile = 0;
  // Fixed header, CSRCs and, when X is set, the 4-byte extension header.
  std::size_t authenticated_size = 0;
  // The extension body, which travels encrypted at the front of the payload.
  std::size_t extension_body_size = 0;

  bool operator==(const RtpHeader&) const = default;

  // Nothing when the packet is to be dropped unopened: shorter than 16
  // bytes, version not 2, or too short for its header.
  static std::optional<RtpHeader> parse(Bytes packet);
};

struct ExtensionElement {
  std::uint8_t id = 0;
  Bytes data;
};

// The elements of a header-extension body in the one-byte (profile 0xBEDE)
// or two-byte (0x1000 to 0x100F) form; none for any other profile. Malformed
// tails end the walk without error. Views point into `body`.
void parse_extension_elements(std::uint16_t profile, Bytes body, std::vector<ExtensionElement>& out);

// An opened RTP plaintext split after removing RTP padding.
struct RtpPlaintext {
  Bytes extension_body;
  Bytes payload;
};
// Nothing when the padding or extension lengths do not fit the plaintext.
std::optional<RtpPlaintext> split_rtp_plaintext(const RtpHeader& header, Bytes plaintext);

// The packets of one batch, copied back to back for opening in place.
class RtpBatch {
 public:
  void clear();
  // Parses `packet` and keeps a copy under `index`; false when it is
  // dropped unopened.
  bool add(std::size_t index, Bytes packet);
  std::size_t kept() const { return entries_.size(); }
  std::size_t capacity_bytes() const { return bytes_.capacity(); }

 private:
  friend class TransportCryptoState;
  struct Entry {
    std::size_t index;
    RtpHeader header;
    std::size_t offset;
    std::size_t size;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Entry> entries_;
};

// An authentic packet of a batch. The views point into the batch.
struct OpenedRtp {
  std::size_t index = 0;
  RtpHeader header;
  Bytes extension_body;
  Bytes payload;
};

// ---------------------------------------------------------------------------
// Received RTCP.

// One sub-packet of a compound; `body` points into the plaintext.
struct RtcpSubpacket {
  std::uint8_t packet_type = 0;
  std::uint8_t count = 0;  // low 5 bits of the first byte
  std::uint32_t ssrc = 0;
  Bytes body;
};

// Splits an opened compound: the first sub-packet's header is `packet`'s
// clear header, the following ones lie in `plaintext`. ValueError when the
// first length does not fit; the walk after it stops silently.
Result<std::vector<RtcpSubpacket>> split_rtcp_compound(Bytes packet, std::size_t header_len,
                                                       Bytes plaintext);

// ---------------------------------------------------------------------------

// Where a nonce counter stands: the next suffix and how many were used.
struct NoncePosition {
  std::uint32_t next = kInitialNonce;
  std::uint64_t used = 0;
};

// The shared record behind a TransportCrypto: one cipher and one nonce
// counter behind one lock. Used without the interpreter lock, from any
// thread; shared by reference counting with the video send calls.
class TransportCryptoState {
 public:
  static Result<std::shared_ptr<TransportCryptoState>> create(std::string_view mode, Bytes key);
  // As create, with the counter at `position`: lets tests reach the wrap
  // and the exhaustion of the suffixes without 2^32 seals.
  static Result<std::shared_ptr<TransportCryptoState>> create_at(std::string_view mode, Bytes key,
                                                                 NoncePosition position);

  AeadAlgorithm algorithm() const { return algorithm_; }

  // Seals `payload` into `packet`, which holds the header (its first
  // `header_size` bytes) and then room for the payload and kSealOverhead
  // bytes of tag and suffix. `payload` is the packet's own bytes behind the
  // header or a buffer apart from it. Each call takes the next suffix; once
  // every suffix has been used it fails without sealing.
  Status seal_payload(MutableBytes packet, std::size_t header_size, Bytes payload);
  // seal_payload of the payload already in the packet.
  Status seal_in_place(MutableBytes packet, std::size_t header_size);

  // Opens every kept packet of `batch` in place under one lock and appends
  // the authentic ones, in order, to `opened` (cleared first). Fails only
  // when the lock is unusable.
  Status open_rtp_batch(RtpBatch& batch, std::vector<OpenedRtp>& opened);

  // Opens one compound RTCP packet into `plaintext` and splits it.
  Result<std::vector<RtcpSubpacket>> open_rtcp(Bytes packet, std::size_t header_len,
                                               std::vector<std::uint8_t>& plaintext);

  // Leaves the lock poisoned, as a holder that unwound would.
  void poison_lock_for_testing();

  TransportCryptoState(const TransportCryptoState&) = delete;
  TransportCryptoState& operator=(const TransportCryptoState&) = delete;

 private:
  struct Sealer {
    std::unique_ptr<Aead> cipher;
    NoncePosition nonce;
  };
  TransportCryptoState(AeadAlgorithm algorithm, std::unique_ptr<Aead> cipher, NoncePosition position);

  Result<Locked<Sealer>> lock();
  // seal_payload once the packet is known to fit the payload.
  Status seal_fitting(MutableBytes packet, std::size_t header_size, Bytes payload);

  const AeadAlgorithm algorithm_;
  Guarded<Sealer> sealer_;
};

// The sealed form of header + payload, as encrypt_rtp makes it; for the
// video send path, which seals each packet right before sending it.
Result<std::vector<std::uint8_t>> encrypt_packet(TransportCryptoState& state, Bytes header, Bytes payload);
// The same into a reused buffer.
Status encrypt_packet_into(TransportCryptoState& state, Bytes header, Bytes payload,
                           std::vector<std::uint8_t>& out);

}  // namespace quillon::transport
