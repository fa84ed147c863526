#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstring>

#include "platform/socket.h"

namespace quillon::platform {

namespace {

int native(SocketHandle socket) { return static_cast<int>(socket); }
using SockLen = socklen_t;
constexpr int kIpTos = IP_TOS;

std::string lookup_failure(int code) {
  if (code == EAI_SYSTEM) return last_system_error().message();
  return std::string("getaddrinfo failed: ") + gai_strerror(code);
}

// Datagram lengths above INT_MAX cannot be expressed to the system.
std::size_t clamp_length(std::size_t length) {
  return std::min<std::size_t>(length, INT_MAX);
}

}  // namespace

}  // namespace quillon::platform

#include "platform/socket_bsd.inl"

namespace quillon::platform {

SysResult<void> init_socket_layer() { return {}; }

SysResult<SocketHandle> open_udp_socket() {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Failure{last_socket_error()};
  return static_cast<SocketHandle>(fd);
}

void close_socket(SocketHandle socket) { ::close(native(socket)); }

SysResult<void> set_nonblocking(SocketHandle socket) {
  const int flags = fcntl(native(socket), F_GETFL);
  if (flags < 0) return Failure{last_socket_error()};
  return check(fcntl(native(socket), F_SETFL, flags | O_NONBLOCK));
}

SysResult<std::size_t> send_on(SocketHandle socket, std::span<const std::uint8_t> data) {
  const ssize_t sent = ::send(native(socket), data.data(), clamp_length(data.size()), MSG_NOSIGNAL);
  if (sent < 0) return Failure{last_socket_error()};
  return static_cast<std::size_t>(sent);
}

SysResult<SocketKind> socket_kind(SocketHandle socket) {
  if (socket > static_cast<SocketHandle>(INT_MAX)) return Failure{SysError{EBADF}};
  int type = 0;
  socklen_t length = sizeof type;
  if (getsockopt(native(socket), SOL_SOCKET, SO_TYPE, &type, &length) != 0) return Failure{last_socket_error()};
  if (type == SOCK_SEQPACKET) return SocketKind::datagram;
  if (type != SOCK_DGRAM) return SocketKind::other;
#if defined(SO_PROTOCOL)
  // Local sockets report 0, ICMP echo ("ping") sockets their own protocol.
  int protocol = 0;
  length = sizeof protocol;
  if (getsockopt(native(socket), SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0) {
    return Failure{last_socket_error()};
  }
  if (protocol != IPPROTO_UDP) return SocketKind::datagram;
#else
  sockaddr_storage bound{};
  length = sizeof bound;
  if (getsockname(native(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Failure{last_socket_error()};
  }
  if (bound.ss_family != AF_INET && bound.ss_family != AF_INET6) return SocketKind::datagram;
#endif
  return SocketKind::udp;
}

SysResult<std::size_t> receive_on(SocketHandle socket, std::span<std::uint8_t> buffer) {
#if defined(__linux__)
  // With MSG_TRUNC Linux returns the datagram's real length, which shows one
  // that did not fit.
  const ssize_t got = ::recv(native(socket), buffer.data(), clamp_length(buffer.size()), MSG_TRUNC);
  if (got < 0) return Failure{last_socket_error()};
  if (static_cast<std::size_t>(got) > buffer.size()) return Failure{SysError{EMSGSIZE}};
  return static_cast<std::size_t>(got);
#else
  // Elsewhere one byte of room beyond the buffer shows it.
  std::vector<std::uint8_t> spare(buffer.size() + 1);
  const ssize_t got = ::recv(native(socket), spare.data(), clamp_length(spare.size()), 0);
  if (got < 0) return Failure{last_socket_error()};
  if (static_cast<std::size_t>(got) > buffer.size()) return Failure{SysError{EMSGSIZE}};
  std::memcpy(buffer.data(), spare.data(), static_cast<std::size_t>(got));
  return static_cast<std::size_t>(got);
#endif
}

#if defined(__linux__)

namespace {

constexpr int kUdpSegment = 103;  // UDP_SEGMENT, for headers that predate it
constexpr std::size_t kMaxMessages = 64;
constexpr std::size_t kMaxDatagrams = 256;
// A segmented send is one UDP datagram to the kernel: it must stay below the
// IPv4 limit, and older kernels take at most 64 segments.
constexpr std::size_t kMaxSegmentedBytes = 65000;
constexpr std::size_t kMaxSegments = 64;

// How many datagrams from the front of `datagrams` go out as one segmented
// send: equal sizes, the last one possibly shorter.
std::size_t segment_run(std::span<const std::span<const std::uint8_t>> datagrams, std::size_t limit) {
  const std::size_t size = datagrams[0].size();
  if (size == 0) return 1;
  std::size_t run = 1;
  std::size_t total = size;
  while (run < datagrams.size() && run < limit && run < kMaxSegments) {
    const std::size_t next = datagrams[run].size();
    if (next > size || next == 0 || total + next > kMaxSegmentedBytes) break;
    total += next;
    ++run;
    if (next < size) break;  // only the last segment may be short
  }
  return run;
}

}  // namespace

SysResult<std::size_t> send_batch_on(SocketHandle socket,
                                     std::span<const std::span<const std::uint8_t>> datagrams,
                                     std::span<std::size_t> sent_bytes, bool segment) {
  struct Control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(std::uint16_t))];
  };
  mmsghdr messages[kMaxMessages];
  iovec vectors[kMaxDatagrams];
  Control controls[kMaxMessages];
  std::size_t first_of[kMaxMessages + 1];

  const std::size_t available = std::min({datagrams.size(), sent_bytes.size(), kMaxDatagrams});
  std::size_t used = 0;
  std::size_t count = 0;
  while (used < available && count < kMaxMessages) {
    const std::size_t run = segment ? segment_run(datagrams.subspan(used), available - used) : 1;
    mmsghdr& message = messages[count];
    message = {};
    for (std::size_t i = 0; i < run; ++i) {
      vectors[used + i].iov_base = const_cast<std::uint8_t*>(datagrams[used + i].data());
      vectors[used + i].iov_len = clamp_length(datagrams[used + i].size());
    }
    message.msg_hdr.msg_iov = &vectors[used];
    message.msg_hdr.msg_iovlen = run;
    if (run > 1) {
      message.msg_hdr.msg_control = controls[count].bytes;
      message.msg_hdr.msg_controllen = sizeof controls[count].bytes;
      cmsghdr* header = CMSG_FIRSTHDR(&message.msg_hdr);
      header->cmsg_level = IPPROTO_UDP;
      header->cmsg_type = kUdpSegment;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto segment_size = static_cast<std::uint16_t>(datagrams[used].size());
      std::memcpy(CMSG_DATA(header), &segment_size, sizeof segment_size);
    }
    first_of[count++] = used;
    used += run;
  }
  first_of[count] = used;
  if (count == 0) return std::size_t{0};

  const int taken = sendmmsg(native(socket), messages, static_cast<unsigned>(count), MSG_NOSIGNAL);
  if (taken < 0) return Failure{last_socket_error()};
  std::size_t sent = 0;
  for (int m = 0; m < taken; ++m) {
    std::size_t expected = 0;
    for (std::size_t i = first_of[m]; i < first_of[m + 1]; ++i) expected += datagrams[i].size();
    // A segmented send is taken whole or not at all.
    const bool whole = messages[m].msg_len == expected;
    for (std::size_t i = first_of[m]; i < first_of[m + 1]; ++i) {
      sent_bytes[i] = whole ? datagrams[i].size() : (i == first_of[m] ? messages[m].msg_len : 0);
    }
    sent = first_of[m + 1];
  }
  return sent;
}

#endif

#if defined(__linux__)

constexpr int kUdpGro = 104;  // UDP_GRO, for headers that predate it

// With receive offload the kernel hands over a run of equal-sized datagrams
// from one sender as one message of up to 64 KiB plus the segment size.
struct DatagramReceiver::Impl {
  static constexpr std::size_t kOffloadBuffer = 65536;
  // Under a flood, calls mostly come back full: 16 per call took about a
  // third of the calls per datagram that 4 did, 32 took few fewer still
  // (bench/receive_calls.py), and each more costs a 64 KiB buffer held.
  static constexpr std::size_t kOffloadMessages = 16;
  struct Control {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec))];
  };

  SocketHandle socket;
  bool offload;
  bool timestamps;
  std::size_t buffer_size;
  std::size_t per_call;
  std::vector<mmsghdr> headers;
  std::vector<iovec> vectors;
  std::vector<Control> controls;
  Nanos last_arrival{};

  Impl(SocketHandle s, std::size_t max_datagram, std::size_t batch, bool want_offload)
      : socket(s),
        offload(want_offload && set_option(s, IPPROTO_UDP, kUdpGro, 1)),
        timestamps(set_option(s, SOL_SOCKET, SO_TIMESTAMPNS, 1)),
        buffer_size(offload ? kOffloadBuffer : max_datagram),
        per_call(offload ? kOffloadMessages : batch),
        headers(per_call),
        vectors(per_call),
        controls(per_call) {}
  ~Impl() {
    // The socket outlives this receiver; leave it as it was found.
    if (offload) set_option(socket, IPPROTO_UDP, kUdpGro, 0);
    if (timestamps) set_option(socket, SOL_SOCKET, SO_TIMESTAMPNS, 0);
  }

  static bool set_option(SocketHandle s, int level, int name, int value) {
    return setsockopt(native(s), level, name, &value, sizeof value) == 0;
  }

  // The offload's segment size (0 for a single datagram) and the kernel's
  // receive timestamp (wall clock; 0 when there is none).
  static void read_controls(msghdr& header, std::size_t& segment, Nanos& stamp) {
    segment = 0;
    stamp = Nanos{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == kUdpGro) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        segment = size > 0 ? static_cast<std::size_t>(size) : 0;
      } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at{};
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        stamp = Nanos(static_cast<std::int64_t>(at.tv_sec) * 1'000'000'000 + at.tv_nsec);
      }
    }
  }
};

DatagramReceiver::DatagramReceiver(SocketHandle socket, std::size_t max_datagram, std::size_t batch_size,
                                   bool offload)
    : impl_(std::make_unique<Impl>(socket, max_datagram, batch_size == 0 ? 1 : batch_size, offload)) {}

DatagramReceiver::~DatagramReceiver() = default;

std::size_t DatagramReceiver::buffer_size() const { return impl_->buffer_size; }
std::size_t DatagramReceiver::messages_per_call() const { return impl_->per_call; }

SysResult<std::size_t> DatagramReceiver::receive(std::span<std::uint8_t* const> buffers,
                                                 std::span<ReceivedMessage> messages) {
  auto& self = *impl_;
  const std::size_t count = std::min({buffers.size(), messages.size(), self.per_call});
  for (std::size_t i = 0; i < count; ++i) {
    self.vectors[i] = {buffers[i], self.buffer_size};
    self.headers[i] = {};
    self.headers[i].msg_hdr.msg_iov = &self.vectors[i];
    self.headers[i].msg_hdr.msg_iovlen = 1;
    self.headers[i].msg_hdr.msg_control = self.controls[i].bytes;
    self.headers[i].msg_hdr.msg_controllen = sizeof self.controls[i].bytes;
  }
  const int got = recvmmsg(native(self.socket), self.headers.data(), static_cast<unsigned>(count), MSG_DONTWAIT,
                           nullptr);
  if (got < 0) return Failure{last_socket_error()};
  const Nanos after = monotonic_now();
  Nanos wall_minus_monotonic{};
  if (self.timestamps) {
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    wall_minus_monotonic = Nanos(static_cast<std::int64_t>(wall.tv_sec) * 1'000'000'000 + wall.tv_nsec) - after;
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
    msghdr& header = self.headers[i].msg_hdr;
    std::size_t segment = 0;
    Nanos stamp{};
    Impl::read_controls(header, segment, stamp);
    Nanos arrival = stamp.count() != 0 ? std::min(after, stamp - wall_minus_monotonic) : after;
    arrival = std::max(arrival, self.last_arrival);
    self.last_arrival = arrival;
    messages[i] = {self.headers[i].msg_len, self.offload ? segment : 0, (header.msg_flags & MSG_TRUNC) != 0,
                   arrival};
  }
  return static_cast<std::size_t>(got);
}

#endif

}  // namespace quillon::platform
