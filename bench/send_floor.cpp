// The floors under the video send path, on the very socket the module sends
// on (inherited as a descriptor from bench/video_send_bench.py):
//   send  a loop that only sends already-sealed datagrams, one system call
//         each, with nothing of the module around it;
//   seal  the same loop sealing each datagram first with the module's AES-256-GCM
//         sealing, the one cost per packet the send path cannot leave out.
//
//   send_floor send|seal FD DATAGRAMS SIZE REPEAT
//
// Prints one line per repetition: "<mode> <datagrams> <seconds>".
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <string_view>

#include "platform/socket.h"
#include "transport/crypto.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: send_floor send|seal FD DATAGRAMS SIZE REPEAT\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const auto socket = static_cast<quillon::platform::SocketHandle>(std::strtoull(argv[2], nullptr, 10));
  const std::size_t count = std::strtoull(argv[3], nullptr, 10);
  const std::size_t size = std::strtoull(argv[4], nullptr, 10);
  const int repeat = std::atoi(argv[5]);
  const std::vector<std::uint8_t> key(32, 7);
  auto crypto = quillon::transport::TransportCryptoState::create(quillon::transport::kAes256GcmMode, key);
  if (!crypto) return 1;
  // Distinct contents per datagram, as sealed packets have.
  std::vector<std::vector<std::uint8_t>> datagrams(64, std::vector<std::uint8_t>(size));
  for (std::size_t i = 0; i < datagrams.size(); ++i) {
    for (std::size_t j = 0; j < size; ++j) datagrams[i][j] = static_cast<std::uint8_t>(i * 131 + j * 7);
  }
  for (int r = 0; r < repeat; ++r) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < count; ++i) {
      auto& datagram = datagrams[i % datagrams.size()];
      // The 16-byte header is the additional data, as in the module's packets.
      if (mode == "seal" && !(*crypto)->seal_in_place(datagram, 16)) return 1;
      auto sent = quillon::platform::send_on(socket, datagram);
      if (!sent || *sent != size) {
        std::fprintf(stderr, "send failed: %s\n", sent ? "partial" : sent.error().message().c_str());
        return 1;
      }
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%s %zu %.9f\n", argv[1], count, took.count());
  }
  return 0;
}
