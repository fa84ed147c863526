// The socket calls that POSIX and Winsock spell alike, shared by
// socket_posix.cpp and socket_win.cpp. Each includes this file once, after
// its system headers and after defining, in an unnamed namespace:
//   native(SocketHandle)       the system's socket type
//   SockLen                    the system's address-length type
//   kIpTos                     the IP_TOS option number
//   lookup_failure(int code)   the text of a getaddrinfo failure
// Not a header: it holds definitions.

namespace quillon::platform {

namespace {

SysResult<void> check(int rc) {
  if (rc != 0) return Failure{last_socket_error()};
  return {};
}

SysResult<void> set_int_option(SocketHandle socket, int level, int name, int value) {
  return check(setsockopt(native(socket), level, name, reinterpret_cast<const char*>(&value),
                          static_cast<SockLen>(sizeof value)));
}

template <class Addr>
SocketAddress address_from(const Addr& addr) {
  static_assert(sizeof(Addr) <= sizeof(SocketAddress::storage));
  SocketAddress out;
  std::memcpy(out.storage, &addr, sizeof addr);
  out.length = sizeof addr;
  return out;
}

}  // namespace

SysResult<void> bind_any_ipv4(SocketHandle socket) {
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  return check(bind(native(socket), reinterpret_cast<const sockaddr*>(&any), static_cast<SockLen>(sizeof any)));
}

SysResult<std::uint16_t> local_port(SocketHandle socket) {
  sockaddr_storage bound{};
  SockLen length = sizeof bound;
  if (getsockname(native(socket), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    return Failure{last_socket_error()};
  }
  if (bound.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(bound).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(bound).sin_port);
}

SysResult<void> set_receive_buffer(SocketHandle socket, int bytes) {
  return set_int_option(socket, SOL_SOCKET, SO_RCVBUF, bytes);
}

SysResult<void> set_send_buffer(SocketHandle socket, int bytes) {
  return set_int_option(socket, SOL_SOCKET, SO_SNDBUF, bytes);
}

SysResult<void> set_type_of_service(SocketHandle socket, int tos) {
  return set_int_option(socket, IPPROTO_IP, kIpTos, tos);
}

Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t port) {
  sockaddr_in v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return std::vector<SocketAddress>{address_from(v4)};
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return std::vector<SocketAddress>{address_from(v6)};
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return Error::os(lookup_failure(rc));
  }
  std::vector<SocketAddress> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_addrlen > sizeof(SocketAddress::storage)) continue;
    SocketAddress address;
    std::memcpy(address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = static_cast<std::uint32_t>(entry->ai_addrlen);
    addresses.push_back(address);
  }
  freeaddrinfo(found);
  return addresses;
}

SysResult<void> connect_socket(SocketHandle socket, const SocketAddress& address) {
  return check(::connect(native(socket), reinterpret_cast<const sockaddr*>(address.storage),
                         static_cast<SockLen>(address.length)));
}

#if !defined(__linux__)

// Without batched system calls (Windows, and POSIX systems other than
// Linux): one datagram per call. receive_on reports an oversized datagram.

SysResult<std::size_t> send_batch_on(SocketHandle socket,
                                     std::span<const std::span<const std::uint8_t>> datagrams,
                                     std::span<std::size_t> sent_bytes, bool) {
  if (datagrams.empty() || sent_bytes.empty()) return std::size_t{0};
  auto sent = send_on(socket, datagrams[0]);
  if (!sent) return Failure{sent.error()};
  sent_bytes[0] = *sent;
  return std::size_t{1};
}

struct DatagramReceiver::Impl {
  SocketHandle socket;
  std::size_t max_datagram;
  Nanos last_arrival{};
};

DatagramReceiver::DatagramReceiver(SocketHandle socket, std::size_t max_datagram, std::size_t, bool)
    : impl_(std::make_unique<Impl>(Impl{socket, max_datagram, {}})) {}

DatagramReceiver::~DatagramReceiver() = default;

// One byte of room beyond the largest datagram shows one that is too long.
std::size_t DatagramReceiver::buffer_size() const { return impl_->max_datagram + 1; }
std::size_t DatagramReceiver::messages_per_call() const { return 1; }

SysResult<std::size_t> DatagramReceiver::receive(std::span<std::uint8_t* const> buffers,
                                                 std::span<ReceivedMessage> messages) {
  if (buffers.empty() || messages.empty()) return std::size_t{0};
  const auto got = ::recv(native(impl_->socket), reinterpret_cast<char*>(buffers[0]), clamp_length(buffer_size()), 0);
  if (got < 0) return Failure{last_socket_error()};
  // No cheap kernel timestamp here: the monotonic clock right after the call.
  const Nanos arrival = std::max(monotonic_now(), impl_->last_arrival);
  impl_->last_arrival = arrival;
  const auto length = static_cast<std::size_t>(got);
  messages[0] = length > impl_->max_datagram ? ReceivedMessage{0, 0, true, arrival}
                                             : ReceivedMessage{length, 0, false, arrival};
  return std::size_t{1};
}

#endif

}  // namespace quillon::platform
