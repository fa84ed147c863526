"""Sends datagrams through a NativeUDPTransport to a receiver on this machine
and prints what arrived and the transport's counters."""

import socket

from _quillon import NativeUDPTransport


def main():
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(2.0)
    port = receiver.getsockname()[1]

    transport = NativeUDPTransport(buffer_size=None, tos=None)
    transport.connect("127.0.0.1", port)
    print(f"transport socket {transport.fileno()} connected to 127.0.0.1:{port}")

    transport.send_packet(b"hello")
    count, octets = transport.send_packets([b"packet %d" % i for i in range(5)])
    print(f"send_packets sent {count} datagrams, {octets} bytes")

    for _ in range(1 + count):
        print("received", receiver.recv(2048))

    for key, value in transport.stats().items():
        if value:
            print(f"{key:>28} {value}")
    transport.close()
    receiver.close()


if __name__ == "__main__":
    main()
