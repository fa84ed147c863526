// The crypto state, the nonce counter, and the RTP/RTCP parsing around the
// ciphers. Interoperability with independent implementations is tested from
// Python (tests/python/test_crypto.py).
#include "transport/crypto.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"

namespace quillon::transport {
namespace {

using ByteVector = std::vector<std::uint8_t>;

// 32 bytes, the only key length create accepts.
const ByteVector kKey(32, 0x42);

// create_at takes a NoncePosition, so a test can start the suffix counter at a chosen value with a
// chosen number already used; the default position starts at kInitialNonce. On failure the EXPECT
// records it and nullptr is returned.
std::shared_ptr<TransportCryptoState> make_state(std::string_view mode, NoncePosition position = {}) {
  auto state = TransportCryptoState::create_at(mode, kKey, position);
  EXPECT_TRUE(state);
  return state ? *state : nullptr;
}

// Every sealed packet ends in its 4-byte nonce suffix, stored little-endian.
std::uint32_t suffix_of(const ByteVector& packet) { return read_le32(&packet[packet.size() - 4]); }

ByteVector concat(std::initializer_list<ByteVector> parts) {
  ByteVector out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// An RTP packet split as the sender passes it to sealing: the clear part
// (fixed header, CSRCs, extension header) and the rest.
struct RtpParts {
  ByteVector header;
  ByteVector payload;
};

// Builds an RTP packet field by field; the defaults are distinct non-zero values, so a field read
// from the wrong place is noticed.
struct RtpShape {
  std::uint8_t payload_type = 96;
  bool marker = false;
  std::uint16_t sequence = 0x1234;
  std::uint32_t timestamp = 0x89ABCDEF;
  std::uint32_t ssrc = 0xFEEDF00D;
  std::size_t csrc_count = 0;
  std::optional<std::uint16_t> profile{};
  ByteVector extension_body{};  // a multiple of 4 bytes
  ByteVector media{};
  std::uint8_t padding = 0;  // bytes of RTP padding, the count included

  RtpParts build() const {
    RtpParts parts;
    auto& h = parts.header;
    // Byte 0 holds version 2 in the top two bits (0x80), padding 0x20, extension 0x10 and the CSRC
    // count in the low four bits, so csrc_count stays within 0-15.
    h.push_back(static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) | (profile ? 0x10 : 0) | csrc_count));
    // Byte 1 holds the marker in its top bit and the 7-bit payload type below it.
    h.push_back(static_cast<std::uint8_t>((marker ? 0x80 : 0) | payload_type));
    // Sequence, timestamp and SSRC go in network byte order, high byte first.
    h.push_back(static_cast<std::uint8_t>(sequence >> 8));
    h.push_back(static_cast<std::uint8_t>(sequence));
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(timestamp >> shift));
    for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<std::uint8_t>(ssrc >> shift));
    // Each CSRC byte is filler 0xC0 + i, distinct from every other.
    for (std::size_t i = 0; i < csrc_count * 4; ++i) h.push_back(static_cast<std::uint8_t>(0xC0 + i));
    if (profile) {
      // The extension length field counts 32-bit words of body, so an 8-byte body gives 2.
      const std::size_t words = extension_body.size() / 4;
      // The 4-byte extension header (profile, word count) is part of the clear header, while the
      // extension body travels encrypted at the start of the payload.
      h.insert(h.end(), {static_cast<std::uint8_t>(*profile >> 8), static_cast<std::uint8_t>(*profile),
                         static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words)});
    }
    parts.payload = concat({extension_body, media});
    if (padding) {
      // RTP padding ends with a byte giving its own length: padding 5 appends 0, 0, 0, 0, 5.
      parts.payload.insert(parts.payload.end(), padding - 1u, 0);
      parts.payload.push_back(padding);
    }
    return parts;
  }
};

// Braced byte lists as arguments.
Result<ByteVector> encrypt(TransportCryptoState& state, const ByteVector& header, const ByteVector& payload) {
  // Taking vectors lets tests pass braced byte lists straight to encrypt_packet.
  return encrypt_packet(state, header, payload);
}

ByteVector seal(TransportCryptoState& state, const RtpParts& parts) {
  auto sealed = encrypt(state, parts.header, parts.payload);
  EXPECT_TRUE(sealed);
  return sealed ? *sealed : ByteVector{};
}

// Opens `packets` as one batch; the opened packets' views are copied out.
struct OpenedCopy {
  std::size_t index;
  RtpHeader header;
  ByteVector extension_body;
  ByteVector payload;
};
// Each packet is added under its position in packets, so a result's index tells which input it
// came from, and dropped packets leave gaps.
std::vector<OpenedCopy> open_batch(TransportCryptoState& state, const std::vector<ByteVector>& packets) {
  RtpBatch batch;
  for (std::size_t i = 0; i < packets.size(); ++i) batch.add(i, packets[i]);
  std::vector<OpenedRtp> opened;
  EXPECT_TRUE(state.open_rtp_batch(batch, opened));
  std::vector<OpenedCopy> copies;
  for (const auto& packet : opened) {
    copies.push_back({packet.index, packet.header, ByteVector(packet.extension_body.begin(), packet.extension_body.end()),
                      ByteVector(packet.payload.begin(), packet.payload.end())});
  }
  return copies;
}

class EachMode : public testing::TestWithParam<std::string_view> {};
// Every TEST_P runs once per mode, and the name generator gives readable suffixes in place of 0
// and 1.
INSTANTIATE_TEST_SUITE_P(Modes, EachMode, testing::Values(kAes256GcmMode, kXChaCha20Poly1305Mode),
                         [](const auto& info) { return info.index == 0 ? "Aes256Gcm" : "XChaCha20Poly1305"; });

// create checks the mode name first, exactly and case-sensitively, then requires a 32-byte key;
// each failure has its own error kind and text.
TEST(TransportCryptoState, RefusesUnknownModesAndKeysThatAreNot32Bytes) {
  struct Case {
    std::string mode;
    std::size_t key_size;
    Error expected;
  };
  const Case cases[] = {
      {"aead_aes256_gcm", 32, Error::value("Unsupported transport encryption mode: aead_aes256_gcm")},
      {"AEAD_AES256_GCM_RTPSIZE", 32, Error::value("Unsupported transport encryption mode: AEAD_AES256_GCM_RTPSIZE")},
      {"", 32, Error::value("Unsupported transport encryption mode: ")},
      {"aead_aes256_gcm_rtpsize", 16, Error::runtime("invalid key length 16, expected 32")},
      {"aead_xchacha20_poly1305_rtpsize", 31, Error::runtime("invalid key length 31, expected 32")},
      {"aead_xchacha20_poly1305_rtpsize", 0, Error::runtime("invalid key length 0, expected 32")},
      // The mode is looked at before the key.
      {"nope", 3, Error::value("Unsupported transport encryption mode: nope")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + " / " + std::to_string(c.key_size));
    const ByteVector key(c.key_size, 1);
    auto state = TransportCryptoState::create(c.mode, key);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error(), c.expected);
  }
}

// aead_unavailable gives null when this processor can run the algorithm and otherwise the reason,
// which create must return as its runtime error; the test passes on any processor but checks that
// the two agree.
TEST(TransportCryptoState, AModeThisProcessorCannotRunSaysWhy) {
  const std::pair<std::string_view, AeadAlgorithm> modes[] = {{kAes256GcmMode, AeadAlgorithm::Aes256Gcm},
                                                              {kXChaCha20Poly1305Mode,
                                                               AeadAlgorithm::XChaCha20Poly1305}};
  for (const auto& [mode, algorithm] : modes) {
    SCOPED_TRACE(mode);
    auto state = TransportCryptoState::create(mode, kKey);
    if (const char* unavailable = aead_unavailable(algorithm)) {
      ASSERT_FALSE(state);
      EXPECT_EQ(state.error(), Error::runtime(unavailable));
    } else {
      EXPECT_TRUE(state);
    }
  }
}

// A sealed packet is the header in clear, ciphertext as long as the payload, a 16-byte tag and the
// 4-byte suffix, here 12 + 5 + 20 = 37 bytes; consecutive seals take consecutive suffixes.
TEST_P(EachMode, SealedPacketIsHeaderCiphertextTagAndLittleEndianCounter) {
  auto state = make_state(GetParam());
  const ByteVector header = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  const ByteVector payload = {'m', 'e', 'd', 'i', 'a'};
  const ByteVector first = *encrypt(*state, header, payload);
  const ByteVector second = *encrypt(*state, header, payload);
  ASSERT_EQ(first.size(), header.size() + payload.size() + 20);
  EXPECT_EQ(ByteVector(first.begin(), first.begin() + 12), header);
  EXPECT_EQ(suffix_of(first), kInitialNonce);
  EXPECT_EQ(suffix_of(second), kInitialNonce + 1);
  EXPECT_NE(ByteVector(first.begin() + 12, first.end() - 4), ByteVector(second.begin() + 12, second.end() - 4))
      << "a new nonce gives a new ciphertext";
}

// seal_in_place reads the payload from the buffer itself, which has kSealOverhead spare bytes at
// its end, while seal_payload reads it from a separate span into a buffer sized header + payload +
// overhead. Given the same suffix, both produce the same bytes.
TEST_P(EachMode, SealingInPlaceAndFromAPayloadApartGiveTheSamePacket) {
  // Both states start at the same suffix.
  auto in_place_state = make_state(GetParam());
  auto apart_state = make_state(GetParam());
  const ByteVector header = {0x80, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3};
  ByteVector payload(1200);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  ByteVector in_place = concat({header, payload, ByteVector(kSealOverhead)});
  ASSERT_TRUE(in_place_state->seal_in_place(in_place, header.size()));
  ByteVector apart = concat({header, ByteVector(payload.size() + kSealOverhead)});
  ASSERT_TRUE(apart_state->seal_payload(apart, header.size(), payload));
  EXPECT_EQ(apart, in_place);
  // A buffer whose room does not match the payload is refused, taking no suffix.
  ByteVector short_by_one(header.size() + payload.size() + kSealOverhead - 1);
  EXPECT_FALSE(apart_state->seal_payload(short_by_one, header.size(), payload));
  // The refused call spent no suffix, so apart_state's next packet uses kInitialNonce + 1,
  // straight after its one successful seal.
  EXPECT_EQ(suffix_of(*encrypt(*apart_state, header, payload)), kInitialNonce + 1);
}

// With no payload only the 20 bytes of tag and suffix are added; with no header either, the packet
// is those 20 bytes alone.
TEST_P(EachMode, EmptyPayloadSealsToHeaderTagAndSuffix) {
  auto state = make_state(GetParam());
  const ByteVector header(12, 0x80);
  auto sealed = encrypt(*state, header, {});
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), header.size() + 20);
  auto bare = encrypt(*state, {}, {});
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->size(), 20u);
}

TEST_P(EachMode, CounterWrapsFromTheLastValueToZero) {
  // Starting at 0xFFFFFFFF with 10 already used, the counter goes on to 0 and then 1 rather than
  // stopping.
  auto state = make_state(GetParam(), {0xFFFFFFFF, 10});
  EXPECT_EQ(suffix_of(*encrypt(*state, {}, {1})), 0xFFFFFFFFu);
  EXPECT_EQ(suffix_of(*encrypt(*state, {}, {1})), 0u);
  EXPECT_EQ(suffix_of(*encrypt(*state, {}, {1})), 1u);
}

TEST_P(EachMode, SealingFailsOnceEverySuffixHasBeenUsed) {
  // Two suffixes left: 0xFFFFFFFF and, after the wrap, 0.
  auto state = make_state(GetParam(), {0xFFFFFFFF, kNonceSuffixCount - 2});
  const RtpParts parts = RtpShape{.media = {1, 2, 3}}.build();
  const ByteVector last_but_one = seal(*state, parts);
  const ByteVector last = seal(*state, parts);
  EXPECT_EQ(suffix_of(last_but_one), 0xFFFFFFFFu);
  EXPECT_EQ(suffix_of(last), 0u);
  // Once every suffix is spent, each later try fails with the same error.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto refused = encrypt(*state, parts.header, parts.payload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), Error::runtime("transport encryption failed"));
  }
  // Opening never depends on the counter.
  EXPECT_EQ(open_batch(*state, {last_but_one, last}).size(), 2u);
}

TEST_P(EachMode, ANewStateStartsAtTheInitialValueWhateverAnotherUsed) {
  auto used = make_state(GetParam(), {0x1000, 7});
  (void)encrypt(*used, {}, {});
  auto fresh = make_state(GetParam());
  EXPECT_EQ(suffix_of(*encrypt(*fresh, {}, {})), kInitialNonce);
}

// Each shape is sealed and opened again. authenticated_size is the clear header length, 12 bytes
// plus 4 per CSRC plus 4 with an extension, so 12 + 60 + 4 = 76 for the 15-CSRC case; padding is
// stripped from what comes back.
TEST_P(EachMode, OpensRtpWithCsrcsExtensionsAndPadding) {
  auto state = make_state(GetParam());
  struct Case {
    const char* name;
    RtpShape shape;
  };
  // In "padding only", padding 1 makes the payload the single count byte, so the opened payload is
  // empty.
  const Case cases[] = {
      {"plain", RtpShape{.media = {1, 2, 3, 4, 5}}},
      {"marker and CSRCs", RtpShape{.payload_type = 111, .marker = true, .csrc_count = 3, .media = {9, 9}}},
      {"one-byte extension", RtpShape{.profile = 0xBEDE, .extension_body = {0x10, 0xAA, 0x00, 0x22, 1, 2, 3, 0},
                                     .media = {7, 7, 7}}},
      {"two-byte extension with CSRCs",
       RtpShape{.csrc_count = 15, .profile = 0x1000, .extension_body = {5, 2, 0xAB, 0xCD}, .media = {1}}},
      {"padding", RtpShape{.media = {4, 4, 4}, .padding = 5}},
      {"padding only", RtpShape{.padding = 1}},
      {"extension and padding, no media",
       RtpShape{.profile = 0xBEDE, .extension_body = {0x30, 1, 2, 3, 4, 0, 0, 0}, .padding = 3}},
      {"empty extension", RtpShape{.profile = 0xBEDE, .media = {6}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RtpParts parts = c.shape.build();
    const auto opened = open_batch(*state, {seal(*state, parts)});
    ASSERT_EQ(opened.size(), 1u);
    const RtpHeader& h = opened[0].header;
    EXPECT_EQ(h.payload_type, c.shape.payload_type);
    EXPECT_EQ(h.marker, c.shape.marker);
    EXPECT_EQ(h.padding, c.shape.padding != 0);
    EXPECT_EQ(h.extension, c.shape.profile.has_value());
    EXPECT_EQ(h.sequence, c.shape.sequence);
    EXPECT_EQ(h.timestamp, c.shape.timestamp);
    EXPECT_EQ(h.ssrc, c.shape.ssrc);
    EXPECT_EQ(h.authenticated_size, parts.header.size());
    EXPECT_EQ(opened[0].extension_body, c.shape.extension_body);
    EXPECT_EQ(opened[0].payload, c.shape.media);
  }
}

TEST_P(EachMode, BatchDropsWhatIsMalformedOrUnauthenticAndKeepsInputIndices) {
  auto state = make_state(GetParam());
  const RtpParts parts = RtpShape{.profile = 0xBEDE, .extension_body = {0x10, 0xAA, 0, 0}, .media = {1, 2}}.build();
  const ByteVector good = seal(*state, parts);
  ByteVector tampered = good;
  // The tag fills the 16 bytes before the 4-byte suffix, so the byte 10 from the end lies in the
  // tag, and flipping it must fail authentication.
  tampered[tampered.size() - 10] ^= 0x04;
  ByteVector wrong_version = good;
  // Keeps the low six bits and sets the version bits to 1.
  wrong_version[0] = static_cast<std::uint8_t>((wrong_version[0] & 0x3F) | 0x40);
  // The extension header sealed with the payload instead of the header.
  const ByteVector fixed_header(parts.header.begin(), parts.header.begin() + 12);
  const ByteVector extension_header(parts.header.begin() + 12, parts.header.end());
  // The X bit still marks an extension, so the opener treats the extension header as clear,
  // authenticated data even though the sender encrypted it, and the check fails.
  const RtpParts misplaced{fixed_header, concat({extension_header, parts.payload})};
  // Claims more CSRCs than the packet holds.
  ByteVector short_for_csrcs = seal(*state, RtpShape{.media = {1}}.build());
  // CC 15 would need 12 + 60 header bytes, more than this 12 + 1 + 20 = 33-byte packet holds.
  short_for_csrcs[0] |= 0x0F;

  const std::vector<ByteVector> packets = {
      ByteVector(10, 0x80),                    // 0: shorter than 16 bytes
      good,                                    // 1
      tampered,                                // 2
      wrong_version,                           // 3
      seal(*state, misplaced),                 // 4
      short_for_csrcs,                         // 5
      ByteVector(good.begin(), good.end() - 1) // 6: truncated
  };
  const auto opened = open_batch(*state, packets);
  // Only the untouched packet survives, reported under its input index 1.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].index, 1u);
  EXPECT_EQ(opened[0].payload, (ByteVector{1, 2}));
}

// In each case P is set by hand, so the last plaintext byte is read as the padding count. A count
// of 0, a count of 5 with only 4 plaintext bytes, and no plaintext at all are refused, and 2 bytes
// of padding after an 8-byte extension body would cut into that body. Padding 3 over the 3-byte
// plaintext {1, 2, 3} is accepted and leaves an empty payload.
TEST_P(EachMode, BatchDropsPacketsWhosePaddingOrExtensionDoesNotFit) {
  auto state = make_state(GetParam());
  RtpParts zero_padding = RtpShape{.media = {1, 2, 3}}.build();
  zero_padding.header[0] |= 0x20;
  zero_padding.payload.push_back(0);
  RtpParts padding_too_long = RtpShape{.media = {1, 2, 3}}.build();
  padding_too_long.header[0] |= 0x20;
  padding_too_long.payload.push_back(5);  // 5 > 4 bytes of plaintext
  // The default shape has no media, so the plaintext is empty.
  RtpParts padding_empty_plaintext = RtpShape{}.build();
  padding_empty_plaintext.header[0] |= 0x20;
  // The extension header announces 8 body bytes, padding eats into them.
  RtpParts extension_eaten = RtpShape{.profile = 0xBEDE, .extension_body = ByteVector(8, 0x11)}.build();
  extension_eaten.header[0] |= 0x20;
  extension_eaten.payload.push_back(2);
  RtpParts padding_is_whole_plaintext = RtpShape{.media = {1, 2}}.build();
  padding_is_whole_plaintext.header[0] |= 0x20;
  padding_is_whole_plaintext.payload.push_back(3);

  const auto opened = open_batch(*state, {seal(*state, zero_padding), seal(*state, padding_too_long),
                                          seal(*state, padding_empty_plaintext), seal(*state, extension_eaten),
                                          seal(*state, padding_is_whole_plaintext)});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].index, 4u);
  EXPECT_TRUE(opened[0].payload.empty());
}

// open_rtcp splits the opened compound into sub-packets, each giving its type, the count from the
// low five bits of byte 0, the SSRC, and the body after the 8-byte sub-packet header. A length
// field of n means (n + 1) × 4 bytes: 7 gives the report's 32 bytes and 3 the NACK's 16.
TEST_P(EachMode, RtcpCompoundOpensAndSplits) {
  auto state = make_state(GetParam());
  // Receiver report (PT 201, one report block) then a generic NACK (PT 205).
  const ByteVector receiver_report = {0x81, 201, 0, 7, 0x11, 0x22, 0x33, 0x44,  // V=2 RC=1, length 7
                                      0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 0, 0, 0, 0, 0,
                                      0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const ByteVector nack = {0x81, 205, 0, 3, 0x11, 0x22, 0x33, 0x44,  // FMT=1, length 3
                           0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x00, 0x05};
  // The first 8 bytes stay in clear; the report's remainder and the whole NACK are sealed.
  const ByteVector header(receiver_report.begin(), receiver_report.begin() + 8);
  const ByteVector payload = concat({ByteVector(receiver_report.begin() + 8, receiver_report.end()), nack});
  const ByteVector sealed = *encrypt(*state, header, payload);

  // The caller-owned buffer open_rtcp decrypts into, reused across calls.
  std::vector<std::uint8_t> plaintext;
  auto subpackets = state->open_rtcp(sealed, 8, plaintext);
  ASSERT_TRUE(subpackets);
  ASSERT_EQ(subpackets->size(), 2u);
  EXPECT_EQ((*subpackets)[0].packet_type, 201);
  EXPECT_EQ((*subpackets)[0].count, 1);
  EXPECT_EQ((*subpackets)[0].ssrc, 0x11223344u);
  EXPECT_EQ(ByteVector((*subpackets)[0].body.begin(), (*subpackets)[0].body.end()),
            ByteVector(receiver_report.begin() + 8, receiver_report.end()));
  EXPECT_EQ((*subpackets)[1].packet_type, 205);
  EXPECT_EQ((*subpackets)[1].count, 1);
  EXPECT_EQ(ByteVector((*subpackets)[1].body.begin(), (*subpackets)[1].body.end()),
            ByteVector(nack.begin() + 8, nack.end()));
}

// Cases are listed in the order the checks run. First come size checks, refused as too short
// without opening: header_len 0, fewer than header_len + 4 bytes, and SIZE_MAX. Authentication
// follows: a flipped ciphertext byte, 20 bytes with header_len 4 leaving 12 where a 16-byte tag is
// needed, and a split at 9 instead of the sealed 8. Header rules apply only once the packet has
// opened.
TEST_P(EachMode, RtcpFailuresInTheirOrder) {
  auto state = make_state(GetParam());
  const ByteVector header = {0x80, 200, 0, 1, 1, 2, 3, 4};
  const ByteVector sealed = *encrypt(*state, header, {9, 9, 9, 9});
  ByteVector tampered = sealed;
  tampered[9] ^= 1;
  std::vector<std::uint8_t> plaintext;
  struct Case {
    const char* name;
    ByteVector packet;
    std::size_t header_len;
    Error expected;
  };
  const Case cases[] = {
      {"header_len 0", sealed, 0, Error::value(kRtcpTooShort)},
      {"shorter than header_len + 4", ByteVector(sealed.begin(), sealed.begin() + 11), 8, Error::value(kRtcpTooShort)},
      {"huge header_len", sealed, SIZE_MAX, Error::value(kRtcpTooShort)},
      {"tampered", tampered, 8, Error::runtime(kDecryptionFailed)},
      {"no room for the tag", ByteVector(sealed.begin(), sealed.begin() + 20), 4, Error::runtime(kDecryptionFailed)},
      {"wrong split", sealed, 9, Error::runtime(kDecryptionFailed)},
      // Header_len below 8 is refused only after the packet opened.
      {"authentic with header_len 4", *encrypt(*state, {0x80, 200, 0, 1}, {1, 2, 3, 4, 5, 6, 7, 8}), 4,
       Error::value(kRtcpTooShort)},
      // Length field 0: 4 bytes, less than the 8-byte header.
      {"first length below header", *encrypt(*state, {0x80, 200, 0, 0, 1, 2, 3, 4}, {}), 8,
       Error::value(kRtcpShorterThanHeader)},
      // Length field 3: 16 bytes, 8 past the header, but 4 in the plaintext.
      {"first length beyond plaintext", *encrypt(*state, {0x80, 200, 0, 3, 1, 2, 3, 4}, {1, 2, 3, 4}), 8,
       Error::value(kRtcpPayloadTooShort)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = state->open_rtcp(c.packet, c.header_len, plaintext);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.expected);
  }
}

TEST_P(EachMode, PoisonedLockFailsEveryOperationWithItsOwnText) {
  auto state = make_state(GetParam());
  const ByteVector rtcp = *encrypt(*state, {0x80, 200, 0, 1, 1, 2, 3, 4}, {1, 2, 3, 4});
  const ByteVector rtp = seal(*state, RtpShape{.media = {1}}.build());
  // From here on, every operation fails with the lock error before doing anything else.
  state->poison_lock_for_testing();
  const Error poisoned = Error::runtime("Transport crypto lock poisoned");

  auto sealed = encrypt(*state, {1}, {2});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), poisoned);

  RtpBatch batch;
  batch.add(0, rtp);
  std::vector<OpenedRtp> opened;
  auto batch_status = state->open_rtp_batch(batch, opened);
  ASSERT_FALSE(batch_status);
  EXPECT_EQ(batch_status.error(), poisoned);

  std::vector<std::uint8_t> plaintext;
  auto compound = state->open_rtcp(rtcp, 8, plaintext);
  ASSERT_FALSE(compound);
  EXPECT_EQ(compound.error(), poisoned);
  // Too short to hold a tag: the lock is still what fails first.
  const ByteVector no_tag(rtcp.begin(), rtcp.begin() + 8 + 15);
  // 8 + 15 = 23 bytes with header_len 4 leave 15 bytes after the suffix, one short of a tag.
  auto unopened = state->open_rtcp(no_tag, 4, plaintext);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error(), poisoned);
}

// parse accepts only version 2 and needs room for the clear header plus at least 4 more bytes;
// with X set, the 4-byte extension header and its body must fit as well. authenticated_size is the
// clear length and extension_body_size the body's.
TEST(RtpHeader, ParsesFieldsAndDropsWhatCannotBeOpened) {
  struct Case {
    const char* name;
    ByteVector packet;
    std::optional<std::size_t> authenticated_size;
    std::size_t extension_body_size = 0;
  };
  // 0xE0 is the marker bit set with payload type 0x60; after the sequence come timestamp 1-4 and
  // SSRC 5-8, both big-endian.
  const ByteVector fixed = {0x80, 0xE0, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8};
  // Appends filler bytes 0xEE to a head.
  auto with = [](ByteVector head, std::size_t filler) { return concat({head, ByteVector(filler, 0xEE)}); };
  const Case cases[] = {
      {"16 bytes, no extension", with(fixed, 4), 12},
      {"15 bytes", with(fixed, 3), std::nullopt},
      {"version 1", with({0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), std::nullopt},
      {"version 3", with({0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8), std::nullopt},
      // H = 12 + 4 x 2 = 20; at least H + 4 bytes.
      {"two CSRCs, 24 bytes", with({0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 12), 20},
      {"two CSRCs, 23 bytes", with({0x82, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 11), std::nullopt},
      // X with 2 words of body: needs H + E + 8 = 28 bytes.
      {"extension, 28 bytes", concat({{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2}, ByteVector(12, 0)}),
       16, 8},
      {"extension, 27 bytes", concat({{0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xBE, 0xDE, 0, 2}, ByteVector(11, 0)}),
       std::nullopt},
      {"extension, empty body, 20 bytes", with({0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0, 0}, 4), 16, 0},
      {"extension, empty body, 19 bytes", with({0x90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0, 0}, 3),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = RtpHeader::parse(c.packet);
    ASSERT_EQ(header.has_value(), c.authenticated_size.has_value());
    if (!header) continue;
    EXPECT_EQ(header->authenticated_size, *c.authenticated_size);
    EXPECT_EQ(header->extension_body_size, c.extension_body_size);
  }
  auto fields = RtpHeader::parse(with(fixed, 4));
  ASSERT_TRUE(fields);
  EXPECT_EQ(*fields, (RtpHeader{.payload_type = 0x60, .marker = true, .sequence = 0x1234,
                                .timestamp = 0x01020304, .ssrc = 0x05060708, .authenticated_size = 12}));
}

// Profile 0xBEDE uses one-byte elements, with the high nibble the id and the low nibble the length
// − 1. Zero bytes between elements are skipped, id 15 stops the walk, and an element running past
// the body ends it while keeping earlier ones; 0xEF is id 14 with 16 bytes and 0x01 is id 0 with
// 2. Profiles 0x1000 and 0x100F use two-byte elements (id byte, length byte, data), where a zero
// id byte is skipped and a length of 0 is allowed; 0x1010 and 0 yield nothing.
TEST(ExtensionElements, WalksOneAndTwoByteForms) {
  using Elements = std::vector<std::pair<int, ByteVector>>;
  struct Case {
    const char* name;
    std::uint16_t profile;
    ByteVector body;
    Elements expected;
  };
  const Case cases[] = {
      {"one-byte, with padding between", 0xBEDE, {0x10, 0xAA, 0x00, 0x22, 1, 2, 3, 0}, {{1, {0xAA}}, {2, {1, 2, 3}}}},
      {"one-byte, id 15 ends the walk", 0xBEDE, {0x10, 0xAA, 0xF0, 0x10, 0xBB}, {{1, {0xAA}}}},
      {"one-byte, data past the end", 0xBEDE, {0x10, 0xAA, 0x23, 1, 2}, {{1, {0xAA}}}},
      {"one-byte, 16-byte element", 0xBEDE, concat({{0xEF}, ByteVector(16, 7)}), {{14, ByteVector(16, 7)}}},
      {"one-byte, id 0 with a length", 0xBEDE, {0x01, 5, 6}, {{0, {5, 6}}}},
      {"one-byte, only padding", 0xBEDE, {0, 0, 0, 0}, {}},
      {"two-byte", 0x1000, {0x07, 0x02, 0xAB, 0xCD, 0x00, 0x09, 0x00}, {{7, {0xAB, 0xCD}}, {9, {}}}},
      {"two-byte, profile 0x100F", 0x100F, {0xFF, 0x01, 0x42}, {{255, {0x42}}}},
      {"two-byte, length byte missing", 0x1000, {0x07, 0x01, 0x42, 0x08}, {{7, {0x42}}}},
      {"two-byte, data past the end", 0x1000, {0x07, 0x03, 0x42}, {}},
      {"two-byte, id 15 is an ordinary id", 0x1000, {0x0F, 0x00}, {{15, {}}}},
      {"other profile", 0x1010, {0x10, 0xAA}, {}},
      {"profile 0", 0x0000, {0x10, 0xAA}, {}},
  };
  // Reused across cases; each call's result replaces the last, since each case expects only its
  // own elements.
  std::vector<ExtensionElement> elements;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parse_extension_elements(c.profile, c.body, elements);
    Elements got;
    for (const auto& element : elements) got.emplace_back(element.id, ByteVector(element.data.begin(), element.data.end()));
    EXPECT_EQ(got, c.expected);
  }
}

// The first sub-packet comes from the clear header (length 1, so 8 bytes and an empty body), and
// the walk then reads further sub-packets from the plaintext. A sub-packet that is not version 2,
// has type 192 or 224, has fewer than 8 bytes left, or whose length field is out of range ends the
// walk quietly, keeping what was split so far, and the call still succeeds.
TEST(RtcpCompound, WalkAfterTheFirstSubpacketStopsQuietly) {
  const ByteVector header = {0x81, 201, 0, 1, 0, 0, 0, 1};  // first sub-packet: 8 bytes, body empty
  auto sub = [](std::uint8_t first, std::uint8_t type, std::uint16_t words, std::size_t size) {
    ByteVector bytes = {first, type, static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words),
                        0xA0, 0xB0, 0xC0, 0xD0};
    bytes.resize(size, 0x5A);
    return bytes;
  };
  struct Case {
    const char* name;
    ByteVector plaintext;
    std::size_t expected_count;
  };
  const Case cases[] = {
      {"two feedback sub-packets", concat({sub(0x81, 205, 2, 12), sub(0x8F, 206, 1, 8)}), 3},
      {"packet type 192 ends it", concat({sub(0x81, 205, 1, 8), sub(0x80, 192, 1, 8)}), 2},
      {"packet type 224 ends it", sub(0x80, 224, 1, 8), 1},
      {"packet type 194 is the first accepted", sub(0x80, 194, 1, 8), 2},
      {"version 1 ends it", sub(0x41, 205, 1, 8), 1},
      {"fewer than 8 bytes left", ByteVector{0x81, 205, 0, 1, 0, 0, 0}, 1},
      {"length beyond what remains", sub(0x81, 205, 5, 16), 1},
      {"length below the header", sub(0x81, 205, 0, 8), 1},
      {"trailing bytes after a good one", concat({sub(0x81, 205, 1, 8), ByteVector{1, 2, 3}}), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto split = split_rtcp_compound(header, 8, c.plaintext);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->size(), c.expected_count);
    EXPECT_EQ((*split)[0].packet_type, 201);
    EXPECT_TRUE((*split)[0].body.empty());
  }
  const ByteVector one_more = sub(0x8F, 206, 2, 12);
  auto two = split_rtcp_compound(header, 8, one_more);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[1].packet_type, 206);
  // The count is the low five bits of 0x8F, which is 15.
  EXPECT_EQ((*two)[1].count, 15);
  EXPECT_EQ((*two)[1].ssrc, 0xA0B0C0D0u);
  EXPECT_EQ(ByteVector((*two)[1].body.begin(), (*two)[1].body.end()), ByteVector(4, 0x5A));
}

// 0xA1 sets P with count 1, and length 4 gives 20 bytes: 8 of header and 12 of body, the last 4
// being padding whose final byte says 4. A padding count of 0, or one larger than the body, leaves
// the first sub-packet's body whole, while the same fault in a later sub-packet ends the walk.
TEST(RtcpCompound, PaddingIsTakenOffEachSubpacketBody) {
  // A NACK for 100 (PID 100, BLP 0) with 4 octets of padding, first and
  // later in the compound; the last padding octet counts the padding.
  const ByteVector nack_body = {0, 0, 0, 9, 0, 100, 0, 0};
  const ByteVector padding = {0, 0, 0, 4};
  struct Case {
    const char* name;
    std::uint8_t first;
    ByteVector tail;
    ByteVector expected_first;
    std::size_t expected_count;  // a later sub-packet with an impossible count ends the walk
  };
  const Case cases[] = {
      {"P set, count 4", 0xA1, padding, nack_body, 2},
      {"P clear: all of it is body", 0x81, padding, concat({nack_body, padding}), 2},
      {"P set, count 0 cannot be right", 0xA1, ByteVector{0, 0, 0, 0}, concat({nack_body, ByteVector{0, 0, 0, 0}}), 1},
      {"P set, count past the body", 0xA1, ByteVector{0, 0, 0, 200}, concat({nack_body, ByteVector{0, 0, 0, 200}}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ByteVector body = concat({nack_body, c.tail});
    const ByteVector header = {c.first, 205, 0, 4, 0, 0, 0, 5};
    ByteVector plaintext = body;
    const ByteVector second_header = {c.first, 205, 0, 4, 0, 0, 0, 6};
    plaintext.insert(plaintext.end(), second_header.begin(), second_header.end());
    plaintext.insert(plaintext.end(), body.begin(), body.end());
    auto split = split_rtcp_compound(header, 8, plaintext);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->size(), c.expected_count);
    for (const auto& sub : *split) EXPECT_EQ(ByteVector(sub.body.begin(), sub.body.end()), c.expected_first);
  }
}

// With header_len 12, each sub-packet's first 12 bytes are its header, so length 3 (16 bytes)
// leaves 4 bytes of body.
TEST(RtcpCompound, LargerHeaderLenLeavesSubpacketBodiesShorter) {
  // header_len 12: the sub-packets' first 12 bytes are their header.
  const ByteVector header = {0x81, 205, 0, 3, 1, 1, 1, 1, 2, 2, 2, 2};
  ByteVector plaintext = {0xF1, 0xF2, 0xF3, 0xF4};  // rest of the first (16 bytes)
  const ByteVector second = {0x81, 205, 0, 3, 9, 9, 9, 9, 8, 8, 8, 8, 0xE1, 0xE2, 0xE3, 0xE4};
  plaintext.insert(plaintext.end(), second.begin(), second.end());
  auto split = split_rtcp_compound(header, 12, plaintext);
  ASSERT_TRUE(split);
  ASSERT_EQ(split->size(), 2u);
  EXPECT_EQ(ByteVector((*split)[0].body.begin(), (*split)[0].body.end()), (ByteVector{0xF1, 0xF2, 0xF3, 0xF4}));
  EXPECT_EQ(ByteVector((*split)[1].body.begin(), (*split)[1].body.end()), (ByteVector{0xE1, 0xE2, 0xE3, 0xE4}));
}

}  // namespace
}  // namespace quillon::transport
