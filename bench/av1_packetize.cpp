// The AV1 packetizer alone: reading, planning, writing and numbering the
// packets of one temporal unit, with nothing of the send path around it.
// Run by bench/av1_bench.py, which puts the figure beside the time the
// same unit takes through send_video_frame. Reads the unit from the file
// named on the command line and prints "<packets> <ns per unit> <floor ns>",
// the floor being what any packetizer that hands out packets owning their
// payloads must do: one allocation per packet and a copy of every byte.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "video/av1.h"

int main(int argc, char** argv) {
  using Clock = std::chrono::steady_clock;
  if (argc != 2) {
    std::fprintf(stderr, "usage: av1_packetize UNIT_FILE\n");
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  const std::vector<std::uint8_t> unit((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  quillon::video::RtpStreamState stream;
  auto first = quillon::video::packetize_av1(stream, unit, 33.3);
  if (!first) {
    const std::string_view text = quillon::video::message(first.error());
    std::fprintf(stderr, "av1_packetize: %.*s\n", static_cast<int>(text.size()), text.data());
    return 1;
  }
  const std::size_t count = first->size();
  const std::size_t share = unit.size() / count + 1;
  constexpr int kUnits = 200;
  double best = 1e300;
  double floor = 1e300;
  std::size_t sink = 0;
  // The two take turns, so that a busy moment of the machine does not fall
  // on one alone.
  for (int repeat = 0; repeat < 9; ++repeat) {
    auto start = Clock::now();
    for (int i = 0; i < kUnits; ++i) {
      auto packets = quillon::video::packetize_av1(stream, unit, 33.3);
      sink += packets->size();
    }
    std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
    best = std::min(best, elapsed.count() / kUnits);

    start = Clock::now();
    for (int i = 0; i < kUnits; ++i) {
      std::vector<std::vector<std::uint8_t>> payloads(count);
      for (std::size_t k = 0; k < count; ++k) {
        const std::size_t from = std::min(unit.size(), k * share);
        payloads[k].reserve(1 + share);
        payloads[k].push_back(0);
        payloads[k].insert(payloads[k].end(), unit.begin() + from, unit.begin() + std::min(unit.size(), from + share));
      }
      sink += payloads.back().size();
    }
    elapsed = Clock::now() - start;
    floor = std::min(floor, elapsed.count() / kUnits);
  }
  std::printf("%zu %.1f %.1f\n", count, best, floor + 0.0 * static_cast<double>(sink));
  return 0;
}
