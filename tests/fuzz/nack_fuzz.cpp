// libFuzzer target for the wire pieces the send pipeline reads: the NACK
// feedback body that a receiver sends (untrusted network input), and the
// header extension block. Whatever parses must write back to the same bytes,
// and the lost sequence numbers of an entry must follow its PID and bitmask.
//
// Input: a selector byte (bit 0: header extension block, else NACK body),
// then the bytes to parse.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "video/header_extension.h"
#include "video/nack.h"

namespace {

using namespace quillon::video;

void check(bool holds) {
  if (!holds) __builtin_trap();
}

void fuzz_nack(std::span<const std::uint8_t> body) {
  auto parsed = NackFeedback::parse(body);
  check(parsed.has_value() == (body.size() >= 8));
  if (!parsed) return;
  check(parsed->entries.size() == (body.size() - 4) / 4);
  std::vector<std::uint8_t> written(parsed->size());
  parsed->write_to(written);
  check(std::equal(written.begin(), written.end(), body.begin()));  // trailing bytes dropped
  for (const NackEntry& entry : parsed->entries) {
    std::size_t count = 0;
    entry.for_each_lost([&](std::uint16_t sequence) {
      const auto offset = static_cast<std::uint16_t>(sequence - entry.pid);
      check(count == 0 ? offset == 0 : (offset >= 1 && offset <= 16 && (entry.blp >> (offset - 1) & 1u)));
      ++count;
    });
    check(count == 1u + static_cast<std::size_t>(std::popcount(entry.blp)));
  }
}

void fuzz_header_extension(std::span<const std::uint8_t> block) {
  auto parsed = HeaderExtension::parse(block);
  if (!parsed) return;
  check(parsed->size() == block.size());
  std::vector<std::uint8_t> written(parsed->size());
  check(static_cast<bool>(parsed->write_to(written)));
  check(std::equal(written.begin(), written.end(), block.begin(), block.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    fuzz_header_extension(rest);
  } else {
    fuzz_nack(rest);
  }
  return 0;
}
