// The floor under a transport's receive latency, on sockets inherited from
// bench/receive_latency.py, which sends to them in the same run as to the
// transport and to a Python thread:
//   one  a thread waiting for the socket to become readable, receiving and
//        stamping: what any native receiver costs;
//   two  the same thread handing each datagram to a second thread asleep on a
//        condition variable, which stamps it: a reader and a dispatcher with
//        nothing of the module around them and no Python.
//
//   handoff_floor ONE_FD TWO_FD
//
// Each socket ends with a datagram whose sequence number is 0xFFFF. Then it
// prints one line per datagram, "<one|two> <sequence number> <monotonic ns>".
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/readiness.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

using quillon::platform::ReadWaiter;
using quillon::platform::SocketHandle;
using Stamps = std::vector<std::pair<unsigned, long long>>;

constexpr unsigned kStop = 0xFFFF;

long long stamp() { return static_cast<long long>(quillon::platform::monotonic_now().count()); }

// Waits for and receives the next datagram; its RTP sequence number, or kStop.
unsigned next_sequence(ReadWaiter& waiter, SocketHandle socket) {
  std::uint8_t buffer[2048];
  for (;;) {
    auto got = quillon::platform::receive_on(socket, buffer);
    if (got && *got >= 4) return (unsigned{buffer[2]} << 8) | buffer[3];
    if (!got && !got.error().would_block()) return kStop;
    if (!waiter.wait()) return kStop;
  }
}

void one_thread(SocketHandle socket, Stamps& stamps) {
  auto waiter = ReadWaiter::open(socket);
  if (!waiter) std::exit(1);
  for (unsigned seq; (seq = next_sequence(**waiter, socket)) != kStop;) stamps.emplace_back(seq, stamp());
}

void two_threads(SocketHandle socket, Stamps& stamps) {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<unsigned> queue;
  auto dispatcher = quillon::platform::Thread::start("handoff-dispatch", [&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return !queue.empty(); });
      const unsigned seq = queue.front();
      queue.pop_front();
      if (seq == kStop) return;
      stamps.emplace_back(seq, stamp());
    }
  });
  if (!dispatcher) std::exit(1);
  auto waiter = ReadWaiter::open(socket);
  if (!waiter) std::exit(1);
  for (;;) {
    const unsigned seq = next_sequence(**waiter, socket);
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue.push_back(seq);
    }
    ready.notify_one();
    if (seq == kStop) break;
  }
  dispatcher->join();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: handoff_floor ONE_FD TWO_FD\n");
    return 2;
  }
  const auto one_socket = static_cast<SocketHandle>(std::strtoull(argv[1], nullptr, 10));
  const auto two_socket = static_cast<SocketHandle>(std::strtoull(argv[2], nullptr, 10));
  for (const auto socket : {one_socket, two_socket}) {
    if (!quillon::platform::set_nonblocking(socket)) return 1;
  }
  Stamps one, two;
  auto one_receiver = quillon::platform::Thread::start("handoff-one", [&] { one_thread(one_socket, one); });
  if (!one_receiver) return 1;
  two_threads(two_socket, two);
  one_receiver->join();
  for (const auto& [seq, ns] : one) std::printf("one %u %lld\n", seq, ns);
  for (const auto& [seq, ns] : two) std::printf("two %u %lld\n", seq, ns);
  return 0;
}
