"""Two transports talking over 127.0.0.1: discovery against a stand-in media
server, a batch listener, a burst sent with send_packets, and the counters."""

import os
import socket
import struct
import threading

from _quillon import NativeUDPTransport


def stand_in_server(sock: socket.socket) -> None:
    # Answers one IP discovery request the way a media server does.
    request, peer = sock.recvfrom(2048)
    address = peer[0].encode().ljust(64, b"\0")
    sock.sendto(b"\x00\x02\x00\x46" + request[4:8] + address + struct.pack("!H", peer[1]), peer)


def local_port(transport: NativeUDPTransport) -> int:
    # The transport owns its socket: wrap a duplicate of the descriptor.
    with socket.socket(fileno=os.dup(transport.fileno())) as view:
        return int(view.getsockname()[1])


server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
server.bind(("127.0.0.1", 0))
alice = NativeUDPTransport(None, None)  # 4 MiB buffers, TOS 0
bob = NativeUDPTransport(None, None)

# Discovery first: it reads the socket itself, before any listener does.
alice.connect("127.0.0.1", server.getsockname()[1])
answering = threading.Thread(target=stand_in_server, args=(server,))
answering.start()
address, port = alice.discover_ip(0x1234, 2.0)  # timeout in seconds
answering.join()
print(f"discovered {address}:{port}, local port {local_port(alice)}")

# Now the call: each side's peer is the other transport.
alice.connect("127.0.0.1", local_port(bob))
bob.connect("127.0.0.1", local_port(alice))

got = {"rtp": 0, "rtcp": 0}
done = threading.Event()


def on_batch(batch: tuple[bytes, ...]) -> None:
    # One call per kind and batch, on the dispatcher thread.
    for datagram in batch:
        got["rtcp" if 194 <= datagram[1] <= 223 else "rtp"] += 1
    if got["rtp"] + got["rtcp"] == 4:
        done.set()


bob.add_batch_listener(on_batch, True, True)  # rtp=True, rtcp=True
rtp = [struct.pack("!BBHII", 0x80, 111, n, 960 * n, 0xA1) + b"audio" for n in range(3)]
rtcp = struct.pack("!BBHI", 0x80, 201, 1, 0xA1)  # an empty receiver report
sent, octets = alice.send_packets(rtp + [rtcp])
done.wait(5.0)
print(f"sent {sent} datagrams ({octets} bytes); bob got {got['rtp']} RTP and {got['rtcp']} RTCP")

stats = bob.stats()
# One call per kind and batch: 2 when the burst arrived in one batch.
print(f"bob: packets_received={stats['packets_received']} callbacks_called={stats['callbacks_called']}")
alice.close()
bob.close()  # stops bob's reader and dispatcher
server.close()
