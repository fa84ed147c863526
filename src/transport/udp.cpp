#include "transport/udp.h"

#include <algorithm>
#include <array>
#include <climits>
#include <utility>
#include <vector>

#include "platform/clock.h"

namespace quillon::transport {

namespace {

using namespace std::chrono_literals;

constexpr platform::Nanos kRetryWindow = 50ms;
constexpr platform::Nanos kRetrySleep = 1ms;

Error os_error(const platform::SysError& error) { return Error::os(error.message()); }

// Should a failed send be tried again? Only a would-block inside the window
// that opened when this datagram was first tried.
bool retry_would_block(const platform::SysError& error, platform::Nanos started) {
  if (!error.would_block()) return false;
  if (platform::monotonic_now() - started >= kRetryWindow) return false;
  platform::sleep_for(kRetrySleep);
  return true;
}

Status send_with_retry(SocketHandle socket, Bytes datagram) {
  const auto started = platform::monotonic_now();
  for (;;) {
    auto sent = platform::send_on(socket, datagram);
    if (sent) {
      // Lengths beyond INT_MAX are clamped on the way in, so they land here too.
      if (*sent != datagram.size()) return Error::os(kPartialMessage);
      return {};
    }
    if (!retry_would_block(sent.error(), started)) return os_error(sent.error());
  }
}

}  // namespace

int effective_buffer_size(std::optional<std::uint64_t> requested) {
  return static_cast<int>(std::min<std::uint64_t>(requested.value_or(kDefaultBufferSize), INT_MAX));
}

Status send_datagram(SocketHandle socket, Bytes datagram) {
  if (datagram.size() > INT_MAX) return Error::fault("datagram longer than 2147483647 bytes");
  return send_with_retry(socket, datagram);
}

Result<std::shared_ptr<UdpTransportState>> UdpTransportState::open(
    std::optional<std::uint64_t> buffer_size, std::optional<std::int32_t> tos) {
  if (auto started = platform::init_socket_layer(); !started) {
    return Error::fault("socket layer start-up failed: " + started.error().message());
  }
  auto opened = platform::open_udp_socket();
  if (!opened) return os_error(opened.error());
  const SocketHandle socket = *opened;
  // From here on the record owns the socket and closes it on every path.
  std::shared_ptr<UdpTransportState> state(new UdpTransportState(socket));

  if (auto bound = platform::bind_any_ipv4(socket); !bound) return os_error(bound.error());
  if (auto nonblocking = platform::set_nonblocking(socket); !nonblocking) {
    return os_error(nonblocking.error());
  }
  // The system may refuse or trim any of these; the transport works anyway.
  const int buffer = effective_buffer_size(buffer_size);
  (void)platform::set_receive_buffer(socket, buffer);
  (void)platform::set_send_buffer(socket, buffer);
  (void)platform::set_type_of_service(socket, tos.value_or(0));
  return state;
}

UdpTransportState::~UdpTransportState() {
  (void)close();
  platform::close_socket(socket_);
}

Status UdpTransportState::connect(const std::string& address, std::uint16_t port) {
  if (closed()) return Error::os(kClosedMessage);
  auto resolved = platform::resolve(address, port);
  if (!resolved) return std::move(resolved).error();
  if (resolved->empty()) return Error::os("could not resolve to any addresses");
  platform::SysError last;
  for (const auto& candidate : *resolved) {
    auto connected = platform::connect_socket(socket_, candidate);
    if (connected) return {};
    last = connected.error();
  }
  return os_error(last);
}

Status UdpTransportState::send(Bytes datagram) {
  if (closed()) return Error::os(kClosedMessage);
  if (auto sent = send_with_retry(socket_, datagram); !sent) return sent;
  counters_.add(Counter::packets_sent);
  counters_.add(Counter::octets_sent, datagram.size());
  return {};
}

Result<SendTotals> UdpTransportState::send_all(std::span<const Bytes> datagrams) {
  SendTotals totals;
  // Counted as they go, so a failure part-way leaves the earlier ones counted.
  auto count_sent = [&](std::size_t sent, std::uint64_t bytes) {
    totals.datagrams += sent;
    totals.bytes += bytes;
    counters_.add(Counter::packets_sent, sent);
    counters_.add(Counter::octets_sent, bytes);
  };

  std::array<std::size_t, 64> taken{};
  std::size_t next = 0;
  auto started = platform::monotonic_now();
  while (next < datagrams.size()) {
    if (closed()) return Error::os(kClosedMessage);
    auto batch = platform::send_batch_on(socket_, datagrams.subspan(next), taken);
    if (!batch) {
      if (retry_would_block(batch.error(), started)) continue;
      return os_error(batch.error());
    }
    std::uint64_t bytes = 0;
    for (std::size_t i = 0; i < *batch; ++i) {
      if (taken[i] != datagrams[next + i].size()) {
        count_sent(i, bytes);
        return Error::os(kPartialMessage);
      }
      bytes += taken[i];
    }
    count_sent(*batch, bytes);
    next += *batch;
    started = platform::monotonic_now();  // the retry window is per datagram
  }
  return totals;
}

Status UdpTransportState::stop_thread_in(Guarded<platform::Thread>& slot) {
  platform::Thread thread;
  {
    auto locked = slot.lock();
    if (!locked) return std::move(locked).error();
    thread = std::move(**locked);
  }
  // A listener calling close() runs on the dispatcher itself: it cannot wait
  // for its own end.
  if (thread.is_current()) {
    thread.detach();
  } else {
    thread.join();
  }
  return {};
}

Status UdpTransportState::close() {
  closed_.store(true, std::memory_order_release);
  running_.store(false, std::memory_order_release);
  if (auto stopped = stop_thread_in(reader_thread_); !stopped) return stopped;
  return stop_thread_in(dispatcher_thread_);
}

}  // namespace quillon::transport
