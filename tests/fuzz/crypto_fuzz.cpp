// libFuzzer target for the receive side of transport encryption: RTP and
// RTCP parsing, opening, padding and extension handling, and the RTCP
// sub-packet walk. Malformed input may only ever be dropped or refused with
// a ValueError/RuntimeError value; any crash, sanitizer report or broken
// invariant below is a finding.
//
// Input: flags byte (bit 0: XChaCha20-Poly1305 instead of AES-256-GCM;
// bit 1: seal the rest first, so that the paths behind authentication are
// reached), split byte (header size for sealing, RTCP header_len), then the
// packet or the plaintext to seal.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "transport/crypto.h"

namespace {

using namespace quillon;
using namespace quillon::transport;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

// Reads every byte, so that a view past its buffer is an ASan report.
std::uint32_t touch(Bytes bytes) {
  std::uint32_t sum = 0;
  for (std::uint8_t byte : bytes) sum += byte;
  return sum;
}

TransportCryptoState& state_for(bool xchacha) {
  static const std::vector<std::uint8_t> key = [] {
    std::vector<std::uint8_t> bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return bytes;
  }();
  static auto aes = *TransportCryptoState::create(kAes256GcmMode, key);
  static auto chacha = *TransportCryptoState::create(kXChaCha20Poly1305Mode, key);
  return xchacha ? *chacha : *aes;
}

// `sealed_payload`: what was sealed behind the first `split` bytes, when the
// packet was sealed here.
void fuzz_rtp(TransportCryptoState& state, Bytes packet, std::size_t split,
              std::optional<Bytes> sealed_payload) {
  RtpBatch batch;
  const Bytes items[] = {packet, packet.first(split % (packet.size() + 1)), packet};
  std::size_t kept = 0;
  for (std::size_t i = 0; i < 3; ++i) kept += batch.add(i, items[i]) ? 1 : 0;
  check(batch.kept() == kept);
  std::vector<OpenedRtp> opened;
  check(state.open_rtp_batch(batch, opened).ok());
  check(opened.size() <= kept);

  std::vector<ExtensionElement> elements;
  std::size_t previous = 0;
  for (std::size_t i = 0; i < opened.size(); ++i) {
    const OpenedRtp& packet_out = opened[i];
    check(i == 0 || packet_out.index > previous);
    previous = packet_out.index;
    check(packet_out.extension_body.size() == packet_out.header.extension_body_size);
    touch(packet_out.extension_body);
    touch(packet_out.payload);
    parse_extension_elements(packet_out.header.extension_profile, packet_out.extension_body, elements);
    for (const auto& element : elements) {
      check(element.data.data() >= packet_out.extension_body.data() &&
            element.data.data() + element.data.size() <=
                packet_out.extension_body.data() + packet_out.extension_body.size());
    }
  }

  // What was sealed here with the header split where the parser splits it
  // must open, unless its padding or extension lengths do not fit.
  if (!sealed_payload) return;
  auto header = RtpHeader::parse(packet);
  if (!header || header->authenticated_size != split) return;
  auto expected = split_rtp_plaintext(*header, *sealed_payload);
  const bool first_opened = !opened.empty() && opened[0].index == 0;
  check(first_opened == expected.has_value());
  if (first_opened) {
    check(std::equal(opened[0].payload.begin(), opened[0].payload.end(), expected->payload.begin(),
                     expected->payload.end()));
  }
}

void fuzz_rtcp(TransportCryptoState& state, Bytes packet, std::size_t header_len, bool sealed_here) {
  std::vector<std::uint8_t> plaintext;
  auto subpackets = state.open_rtcp(packet, header_len, plaintext);
  if (!subpackets) {
    const Error& error = subpackets.error();
    check(error.kind == ErrorKind::Value || error.kind == ErrorKind::Runtime);
    // Sealed here with this split: it authenticates.
    if (sealed_here && header_len >= 1) check(error.message != kDecryptionFailed);
    return;
  }
  check(!subpackets->empty());
  for (const auto& subpacket : *subpackets) {
    touch(subpacket.body);
    check(subpacket.count < 32);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool xchacha = (data[0] & 1) != 0;
  const bool seal_first = (data[0] & 2) != 0;
  const std::size_t split = data[1];
  const Bytes input(data + 2, size - 2);
  TransportCryptoState& state = state_for(xchacha);

  std::vector<std::uint8_t> packet;
  std::optional<Bytes> sealed_payload;
  if (seal_first && split <= input.size()) {
    check(encrypt_packet_into(state, input.first(split), input.subspan(split), packet).ok());
    check(packet.size() == input.size() + kSealOverhead);
    sealed_payload = input.subspan(split);
  } else {
    packet.assign(input.begin(), input.end());
  }
  fuzz_rtp(state, packet, split, sealed_payload);
  fuzz_rtcp(state, packet, split, sealed_payload.has_value());

  // The extension walks on raw bytes, in both forms.
  std::vector<ExtensionElement> elements;
  parse_extension_elements(0xBEDE, input, elements);
  for (const auto& element : elements) touch(element.data);
  parse_extension_elements(0x1000 | (data[0] >> 4), input, elements);
  for (const auto& element : elements) touch(element.data);
  return 0;
}
