// The record behind one UDP media transport: its socket, its counters and
// flags, and the slots of the background threads that share it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/guarded.h"
#include "core/result.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "transport/counters.h"

namespace quillon::transport {

using platform::SocketHandle;
using Bytes = std::span<const std::uint8_t>;

inline constexpr std::uint64_t kDefaultBufferSize = 4 * 1024 * 1024;
inline constexpr const char* kClosedMessage = "UDP transport is closed";
inline constexpr const char* kPartialMessage = "Socket sent a partial datagram";

// The socket buffer size a constructor argument asks for: None is 4 MiB, and
// the system takes at most INT_MAX.
int effective_buffer_size(std::optional<std::uint64_t> requested);

// Sends one datagram on a bare socket handle, retrying a would-block every
// 1 ms for up to 50 ms. No closed check and no counters: for the ping thread
// and the video send path, which only hold the handle.
Status send_datagram(SocketHandle socket, Bytes datagram);

struct SendTotals {
  std::uint64_t datagrams = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SendTotals&) const = default;
};

class UdpTransportState {
 public:
  // Opens, binds and configures the socket; no thread starts here.
  static Result<std::shared_ptr<UdpTransportState>> open(std::optional<std::uint64_t> buffer_size,
                                                         std::optional<std::int32_t> tos);

  UdpTransportState(const UdpTransportState&) = delete;
  UdpTransportState& operator=(const UdpTransportState&) = delete;
  ~UdpTransportState();

  Status connect(const std::string& address, std::uint16_t port);

  // One datagram, counted in packets_sent and octets_sent when fully sent.
  Status send(Bytes datagram);

  // Sends in order, batching system calls where the platform can. Stops at
  // the first failure; the datagrams before it stay sent and counted.
  Result<SendTotals> send_all(std::span<const Bytes> datagrams);

  // Stops the background threads and joins them, except the calling one.
  // Idempotent; the socket stays open until the record is destroyed.
  Status close();

  SocketHandle socket() const { return socket_; }
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  bool running() const { return running_.load(std::memory_order_acquire); }
  Counters& counters() { return counters_; }
  const Counters& counters() const { return counters_; }

 private:
  explicit UdpTransportState(SocketHandle socket) : socket_(socket) {}

  Status stop_thread_in(Guarded<platform::Thread>& slot);

  const SocketHandle socket_;
  Guarded<platform::Thread> reader_thread_{"UDP reader handle poisoned"};
  Guarded<platform::Thread> dispatcher_thread_{"UDP dispatcher handle poisoned"};
  Counters counters_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> running_{false};
};

}  // namespace quillon::transport
