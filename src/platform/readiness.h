// Sleeping until a socket has something to read, for the thread that reads
// it, with a way for any other thread to end the sleep for good.
#pragma once

#include <memory>

#include "platform/socket.h"

namespace quillon::platform {

class ReadWaiter {
 public:
  enum class Woke { readable, stopped };

  // A waiter for `socket`, which must outlive it. Holds a system object of
  // its own (an eventfd, a pipe, or a loopback socket on Windows).
  static SysResult<std::unique_ptr<ReadWaiter>> open(SocketHandle socket);
  ~ReadWaiter();
  ReadWaiter(const ReadWaiter&) = delete;
  ReadWaiter& operator=(const ReadWaiter&) = delete;

  // Blocks until a datagram or a pending error waits on the socket
  // (`readable`, which a receive may still find empty), or until stop()
  // (`stopped`, which wins when both hold).
  SysResult<Woke> wait();
  // From any thread, any number of times: ends a wait under way, and every
  // later wait returns `stopped` at once.
  void stop();

 private:
  struct Impl;
  explicit ReadWaiter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillon::platform
