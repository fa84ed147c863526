/*
 * Seals and opens transport packets. The header stays in the clear as associated data, the payload
 * is encrypted, and a per-packet nonce suffix occupies the last kNonceSuffixSize bytes, from which
 * the receiver rebuilds the nonce. TransportCryptoState keeps one Aead and its nonce counter
 * behind a lock: seal_fitting draws the next counter value for each packet, open_rtp_batch takes
 * the lock once for a whole RtpBatch and decrypts in place, and open_rtcp authenticates a compound
 * before split_rtcp_compound cuts it into sub-packets. split_rtp_plaintext strips RTP padding and
 * separates the encrypted extension body from the payload.
 */
#include "transport/crypto.h"

#include <array>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "core/bytes.h"

namespace quillon::transport {

namespace {

constexpr std::size_t kRtpFixedHeaderSize = 12;
constexpr std::size_t kRtpMinimumSize = 16;
constexpr std::size_t kExtensionHeaderSize = 4;
constexpr std::size_t kRtcpMinimumHeader = 8;

constexpr std::uint16_t kOneByteProfile = 0xBEDE;
constexpr std::uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;
constexpr std::uint8_t kOneByteEndId = 15;

constexpr std::uint8_t kRtcpFeedbackFirst = 194;
constexpr std::uint8_t kRtcpFeedbackLast = 223;

std::uint8_t version_of(std::uint8_t first) { return static_cast<std::uint8_t>(first >> 6); }

// The suffix followed by zeros, as long as the cipher's nonce.
class Nonce {
 public:
  // Bytes past the suffix stay zero from bytes_'s initialiser; the view is 12 or 24 bytes long
  // depending on the cipher, so one buffer serves both.
  Nonce(AeadAlgorithm algorithm, const std::uint8_t* suffix) : size_(aead_nonce_size(algorithm)) {
    std::memcpy(bytes_.data(), suffix, kNonceSuffixSize);
  }
  Bytes view() const { return Bytes(bytes_.data(), size_); }

 private:
  std::array<std::uint8_t, 24> bytes_{};
  std::size_t size_;
};

// One-byte form: a zero byte is padding; otherwise id (high nibble, 15 ends
// the walk) and length - 1 (low nibble), then the data.
void walk_one_byte_elements(Bytes body, std::vector<ExtensionElement>& out) {
  std::size_t at = 0;
  while (at < body.size()) {
    const std::uint8_t first = body[at];
    if (first == 0) {
      ++at;
      continue;
    }
    // Example: 0x12 gives id 1 and length 2 + 1 = 3, so the element covers the next three bytes
    // and the walk moves on by four.
    const auto id = static_cast<std::uint8_t>(first >> 4);
    if (id == kOneByteEndId) return;
    const std::size_t length = (first & 0x0F) + 1u;
    // A truncated element ends the walk quietly and keeps the elements found so far; at < size
    // holds here, so the subtraction cannot wrap.
    if (length > body.size() - at - 1) return;
    out.push_back({id, body.subspan(at + 1, length)});
    at += 1 + length;
  }
}

// Two-byte form: a zero byte is padding; otherwise id, length (0 to 255),
// then the data.
void walk_two_byte_elements(Bytes body, std::vector<ExtensionElement>& out) {
  std::size_t at = 0;
  while (at < body.size()) {
    const std::uint8_t id = body[at];
    if (id == 0) {
      ++at;
      continue;
    }
    // An id with no length byte after it is treated as the end.
    if (at + 1 >= body.size()) return;
    const std::size_t length = body[at + 1];
    if (length > body.size() - at - 2) return;
    out.push_back({id, body.subspan(at + 2, length)});
    at += 2 + length;
  }
}

// A sub-packet with its P bit set ends in padding whose last octet counts it
// (RFC 3550 6.4.1); left in, it would read as content (a NACK naming numbers
// nobody asked for). Nothing when the count cannot be right.
std::optional<Bytes> without_padding(std::uint8_t first, Bytes body) {
  if ((first & 0x20) == 0) return body;
  if (body.empty()) return std::nullopt;
  const std::size_t padding = body.back();
  // Example: a 12-byte body whose last byte is 4 leaves 8 bytes. A count of zero, or one larger
  // than the body, cannot be valid, so the caller is told to stop.
  if (padding == 0 || padding > body.size()) return std::nullopt;
  return body.first(body.size() - padding);
}

}  // namespace

Error invalid_key_length(std::size_t length) {
  return Error::runtime("invalid key length " + std::to_string(length) + ", expected " +
                        std::to_string(kAeadKeySize));
}

Result<AeadAlgorithm> parse_mode(std::string_view mode) {
  if (mode == kAes256GcmMode) return AeadAlgorithm::Aes256Gcm;
  if (mode == kXChaCha20Poly1305Mode) return AeadAlgorithm::XChaCha20Poly1305;
  return Error::value("Unsupported transport encryption mode: " + std::string(mode));
}

// ---------------------------------------------------------------------------

std::optional<RtpHeader> RtpHeader::parse(Bytes packet) {
  // The low nibble of the first byte is the CSRC count: with 2 CSRCs, csrc_end is 12 + 8 = 20. The
  // packet must also hold the nonce suffix beyond that point.
  if (packet.size() < kRtpMinimumSize || version_of(packet[0]) != 2) return std::nullopt;
  RtpHeader header;
  header.padding = (packet[0] & 0x20) != 0;
  header.extension = (packet[0] & 0x10) != 0;
  header.marker = (packet[1] & 0x80) != 0;
  header.payload_type = packet[1] & 0x7F;
  header.sequence = read_be16(&packet[2]);
  header.timestamp = read_be32(&packet[4]);
  header.ssrc = read_be32(&packet[8]);
  const std::size_t csrc_end = kRtpFixedHeaderSize + 4u * (packet[0] & 0x0F);
  if (packet.size() < csrc_end + kNonceSuffixSize) return std::nullopt;
  header.authenticated_size = csrc_end;
  if (header.extension) {
    header.extension_profile = read_be16(&packet[csrc_end]);
    header.extension_body_size = 4u * read_be16(&packet[csrc_end + 2]);
    // The extension header, the body and the suffix at the least.
    if (packet.size() < csrc_end + header.extension_body_size + 8) return std::nullopt;
    // Only the 4-byte extension header is authenticated in the clear; its body is encrypted and
    // comes back as the first extension_body_size bytes of the plaintext.
    header.authenticated_size = csrc_end + kExtensionHeaderSize;
  }
  return header;
}

void parse_extension_elements(std::uint16_t profile, Bytes body, std::vector<ExtensionElement>& out) {
  // Cleared first, so an unknown profile yields no elements rather than stale ones.
  out.clear();
  if (profile == kOneByteProfile) {
    walk_one_byte_elements(body, out);
  } else if ((profile & kTwoByteProfileMask) == kTwoByteProfile) {
    walk_two_byte_elements(body, out);
  }
}

std::optional<RtpPlaintext> split_rtp_plaintext(const RtpHeader& header, Bytes plaintext) {
  if (header.padding) {
    // The last byte counts the padding, itself included.
    if (plaintext.empty()) return std::nullopt;
    const std::size_t padding = plaintext.back();
    if (padding == 0 || padding > plaintext.size()) return std::nullopt;
    plaintext = plaintext.first(plaintext.size() - padding);
  }
  // Applied after the padding is removed, so padding cannot be mistaken for extension body.
  if (plaintext.size() < header.extension_body_size) return std::nullopt;
  return RtpPlaintext{plaintext.first(header.extension_body_size),
                      plaintext.subspan(header.extension_body_size)};
}

void RtpBatch::clear() {
  bytes_.clear();
  entries_.clear();
}

bool RtpBatch::add(std::size_t index, Bytes packet) {
  auto header = RtpHeader::parse(packet);
  if (!header) return false;
  // The entry records where the packet starts in bytes_, not a pointer, because later inserts may
  // reallocate the buffer.
  entries_.push_back({index, *header, bytes_.size(), packet.size()});
  bytes_.insert(bytes_.end(), packet.begin(), packet.end());
  return true;
}

// ---------------------------------------------------------------------------

Result<std::vector<RtcpSubpacket>> split_rtcp_compound(Bytes packet, std::size_t header_len,
                                                       Bytes plaintext) {
  if (header_len < kRtcpMinimumHeader || packet.size() < header_len) return Error::value(kRtcpTooShort);
  // The length field counts 32-bit words minus one, header included: 3 gives 16 bytes, so with an
  // 8-byte header the first body is 8 bytes. The earlier size checks guarantee bytes 2..7 exist.
  const std::size_t first_length = (read_be16(&packet[2]) + 1u) * 4u;
  if (first_length < header_len) return Error::value(kRtcpShorterThanHeader);
  if (first_length - header_len > plaintext.size()) return Error::value(kRtcpPayloadTooShort);

  std::vector<RtcpSubpacket> subpackets;
  subpackets.push_back({packet[1], static_cast<std::uint8_t>(packet[0] & 0x1F), read_be32(&packet[4]),
                        // A first sub-packet with an impossible padding count keeps its body whole.
                        without_padding(packet[0], plaintext.first(first_length - header_len))
                            .value_or(plaintext.first(first_length - header_len))});
  // The rest of the compound lies in the plaintext, headers included; the
  // walk ends quietly at the first thing that is not a feedback-range
  // sub-packet that fits.
  std::size_t at = first_length - header_len;
  // Each later sub-packet's header is read from the decrypted bytes at `at`; any malformed one
  // ends the list without an error.
  while (at + header_len <= plaintext.size()) {
    const std::size_t remaining = plaintext.size() - at;
    if (remaining < kRtcpMinimumHeader || version_of(plaintext[at]) != 2) break;
    const std::uint8_t packet_type = plaintext[at + 1];
    if (packet_type < kRtcpFeedbackFirst || packet_type > kRtcpFeedbackLast) break;
    const std::size_t length = (read_be16(&plaintext[at + 2]) + 1u) * 4u;
    if (length < header_len || length > remaining) break;
    const auto body = without_padding(plaintext[at], plaintext.subspan(at + header_len, length - header_len));
    if (!body) break;
    subpackets.push_back(
        {packet_type, static_cast<std::uint8_t>(plaintext[at] & 0x1F), read_be32(&plaintext[at + 4]), *body});
    at += length;
  }
  return subpackets;
}

// ---------------------------------------------------------------------------

TransportCryptoState::TransportCryptoState(AeadAlgorithm algorithm, std::unique_ptr<Aead> cipher,
                                           NoncePosition position)
    : algorithm_(algorithm), sealer_(kCryptoLockPoisoned, Sealer{std::move(cipher), position}) {}

Result<std::shared_ptr<TransportCryptoState>> TransportCryptoState::create(std::string_view mode, Bytes key) {
  return create_at(mode, key, NoncePosition{});
}

Result<std::shared_ptr<TransportCryptoState>> TransportCryptoState::create_at(std::string_view mode, Bytes key,
                                                                             NoncePosition position) {
  auto algorithm = parse_mode(mode);
  if (!algorithm) return algorithm.error();
  // The key length is checked here so a bad key is reported as such, rather than as the generic
  // failure Aead::create would cause.
  if (key.size() != kAeadKeySize) return invalid_key_length(key.size());
  auto cipher = Aead::create(*algorithm, key);
  if (!cipher) {
    const char* unavailable = aead_unavailable(*algorithm);
    // Prefers the platform's reason (for example, a processor lacking AES support) over the
    // generic message.
    return Error::runtime(unavailable != nullptr ? unavailable : kEncryptionFailed);
  }
  return std::shared_ptr<TransportCryptoState>(
      new TransportCryptoState(*algorithm, std::move(cipher), position));
}

Result<Locked<TransportCryptoState::Sealer>> TransportCryptoState::lock() {
  auto locked = sealer_.lock();
  // The shared lock type reports poisoning as an internal fault; here it is
  // a state failure of this class.
  if (!locked) return Error::runtime(kCryptoLockPoisoned);
  return locked;
}

Status TransportCryptoState::seal_in_place(MutableBytes packet, std::size_t header_size) {
  // Checked in this order so the subtractions cannot wrap. With a 10-byte packet and a 20-byte
  // overhead, the first test fails before 10 - 20 is ever computed.
  if (packet.size() < kSealOverhead || header_size > packet.size() - kSealOverhead) {
    return Error::fault("sealing buffer has no room for tag and nonce suffix");
  }
  // The payload already sits right after the header, so sealing happens in place.
  return seal_fitting(packet, header_size, packet.subspan(header_size, packet.size() - kSealOverhead - header_size));
}

Status TransportCryptoState::seal_payload(MutableBytes packet, std::size_t header_size, Bytes payload) {
  if (packet.size() < kSealOverhead || header_size > packet.size() - kSealOverhead ||
      packet.size() - kSealOverhead - header_size != payload.size()) {
    return Error::fault("sealing buffer has no room for tag and nonce suffix");
  }
  return seal_fitting(packet, header_size, payload);
}

Status TransportCryptoState::seal_fitting(MutableBytes packet, std::size_t header_size, Bytes payload) {
  const std::size_t payload_size = payload.size();
  std::uint8_t* suffix = packet.data() + packet.size() - kNonceSuffixSize;
  bool sealed = false;
  {
    auto locked = lock();
    if (!locked) return locked.error();
    Sealer& sealer = **locked;
    // `next` wraps, but `used` does not, so this cap refuses to reuse a suffix value under the
    // same key. Once it is reached, every later seal fails.
    if (sealer.nonce.used >= kNonceSuffixCount) return Error::runtime(kEncryptionFailed);
    const std::uint32_t value = sealer.nonce.next;
    ++sealer.nonce.next;  // wraps from 2^32 - 1 to 0
    ++sealer.nonce.used;
    write_le32(suffix, value);
    // The nonce is built from the suffix bytes just written into the packet, the same bytes the
    // receiver reads back.
    const Nonce nonce(algorithm_, suffix);
    sealed = sealer.cipher->seal(nonce.view(), packet.first(header_size), payload,
                                 packet.subspan(header_size, payload_size + kAeadTagSize));
  }
  // Checked after the lock is released; a failed seal has still consumed its counter value.
  if (!sealed) return Error::runtime(kEncryptionFailed);
  return {};
}

Status TransportCryptoState::open_rtp_batch(RtpBatch& batch, std::vector<OpenedRtp>& opened) {
  opened.clear();
  // Reserved before locking: nothing under the lock allocates.
  opened.reserve(batch.entries_.size());
  auto locked = lock();
  if (!locked) return locked.error();
  // The opened spans point into batch.bytes_, so adding to or clearing the batch invalidates them.
  Aead& cipher = *(*locked)->cipher;
  for (const RtpBatch::Entry& entry : batch.entries_) {
    const MutableBytes packet(batch.bytes_.data() + entry.offset, entry.size);
    const std::size_t aad_size = entry.header.authenticated_size;
    // The sealed span excludes the clear header and the trailing suffix; it is ciphertext followed
    // by the tag.
    const MutableBytes sealed = packet.subspan(aad_size, packet.size() - kNonceSuffixSize - aad_size);
    // Packets that are too short, fail authentication or have bad padding are silently left out of
    // `opened`. The call still succeeds, and entry.index identifies which packets survived.
    if (sealed.size() < kAeadTagSize) continue;
    const MutableBytes plaintext = sealed.first(sealed.size() - kAeadTagSize);
    const Nonce nonce(algorithm_, packet.data() + packet.size() - kNonceSuffixSize);
    if (!cipher.open(nonce.view(), packet.first(aad_size), sealed, plaintext)) continue;
    auto split = split_rtp_plaintext(entry.header, plaintext);
    if (!split) continue;
    opened.push_back({entry.index, entry.header, split->extension_body, split->payload});
  }
  return {};
}

Result<std::vector<RtcpSubpacket>> TransportCryptoState::open_rtcp(Bytes packet, std::size_t header_len,
                                                                   std::vector<std::uint8_t>& plaintext) {
  if (header_len < 1 || packet.size() < kNonceSuffixSize || header_len > packet.size() - kNonceSuffixSize) {
    return Error::value(kRtcpTooShort);
  }
  const Bytes sealed = packet.subspan(header_len, packet.size() - kNonceSuffixSize - header_len);
  const bool has_tag = sealed.size() >= kAeadTagSize;
  // When there is no room for a tag, the buffer is emptied and the open is skipped, so the packet
  // is reported as a decryption failure.
  plaintext.resize(has_tag ? sealed.size() - kAeadTagSize : 0);
  bool authentic = false;
  {
    // Locked first: an unusable lock is reported before a packet too short
    // to open.
    auto locked = lock();
    if (!locked) return locked.error();
    const Nonce nonce(algorithm_, packet.data() + packet.size() - kNonceSuffixSize);
    authentic = has_tag && (*locked)->cipher->open(nonce.view(), packet.first(header_len), sealed, plaintext);
  }
  if (!authentic) return Error::runtime(kDecryptionFailed);
  // The first sub-packet's header comes from the clear `packet`, and its body and the rest of the
  // compound come from `plaintext`, so both are passed on.
  return split_rtcp_compound(packet, header_len, plaintext);
}

void TransportCryptoState::poison_lock_for_testing() {
  try {
    // Takes the lock, then throws while the guard is held, so the guard is destroyed during
    // unwinding. The exception is swallowed here, and a lock that cannot be taken returns early.
    auto locked = sealer_.lock();
    if (!locked) return;
    Locked<Sealer> held = std::move(*locked);
    throw std::runtime_error("holder unwinds");
  } catch (const std::runtime_error&) {
  }
}

// ---------------------------------------------------------------------------

Status encrypt_packet_into(TransportCryptoState& state, Bytes header, Bytes payload,
                           std::vector<std::uint8_t>& out) {
  // Sized so that seal_payload's exact-fit check always holds. The header is copied in as the
  // clear prefix, and the payload is sealed from its own buffer into `out`.
  out.resize(header.size() + payload.size() + kSealOverhead);
  if (!header.empty()) std::memcpy(out.data(), header.data(), header.size());
  return state.seal_payload(out, header.size(), payload);
}

Result<std::vector<std::uint8_t>> encrypt_packet(TransportCryptoState& state, Bytes header, Bytes payload) {
  // A fresh vector per call; encrypt_packet_into lets callers reuse one instead.
  std::vector<std::uint8_t> out;
  auto sealed = encrypt_packet_into(state, header, payload, out);
  if (!sealed) return sealed.error();
  return out;
}

}  // namespace quillon::transport
