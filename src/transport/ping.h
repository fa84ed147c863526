// The keepalive ping: an 8-byte datagram sent at an interval by its own
// thread, whose replies the reader thread matches to measure the round trip.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "core/guarded.h"
#include "core/result.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace quillon::transport {

// 0xCAFE1337 and 0xF00D1337, little-endian on the wire.
inline constexpr std::array<std::uint8_t, 4> kPingMagic = {0x37, 0x13, 0xFE, 0xCA};
inline constexpr std::array<std::uint8_t, 4> kPingReplyMagic = {0x37, 0x13, 0x0D, 0xF0};

// | magic (4, LE) | sequence (4, LE) |
std::array<std::uint8_t, 8> ping_packet(std::uint32_t sequence);
// At least 8 bytes starting with the reply magic.
bool is_ping_reply(std::span<const std::uint8_t> datagram);

struct PingTimings {
  platform::Nanos initial_delay;
  platform::Nanos interval;
  platform::Nanos timeout;
};

struct PingReadings {
  std::optional<double> rtt_ms;
  std::uint64_t timeouts = 0;
  std::uint64_t send_errors = 0;
};

class PingState {
 public:
  // The ping thread's work until stop(): send, wait, count lost pings.
  Status run(platform::SocketHandle socket, const PingTimings& timings);
  // Reader side: true when `datagram` is a ping reply, which it consumes;
  // a reply to the outstanding ping records the round trip.
  Result<bool> take_reply(std::span<const std::uint8_t> datagram);
  Result<PingReadings> readings();
  // Ends run() at once, also in the middle of a wait.
  void stop();

 private:
  struct Fields {
    std::optional<double> last_rtt_ms;
    std::uint32_t outstanding_sequence = 0;
    std::optional<platform::Nanos> outstanding_since;
    std::uint64_t timeouts = 0;
    std::uint64_t send_errors = 0;
    std::uint32_t sequence = 0;
  };

  // True when stop() was called before or during the wait.
  bool wait_stopped(platform::Nanos duration);

  Guarded<Fields> fields_{"UDP ping state poisoned"};
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
};

// What the transport's ping slot holds while a ping runs.
struct PingHandle {
  std::shared_ptr<PingState> state;
  platform::Thread thread;  // not joinable if it could not be started
};

// Starts the ping thread "quillon-udp-ping".
PingHandle start_ping_thread(platform::SocketHandle socket, const PingTimings& timings);
// Stops the thread and waits for it.
void stop_ping_thread(PingHandle& handle);

}  // namespace quillon::transport
