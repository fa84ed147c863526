"""A small media-server peer on 127.0.0.1 for the transport tests: it answers
IP discovery requests and keepalive pings the way a media server does, and
sends whatever datagrams a test asks for."""

import socket
import struct
import threading
import time

PING_MAGIC = b"\x37\x13\xfe\xca"
REPLY_MAGIC = b"\x37\x13\x0d\xf0"


def discovery_packet(kind, ssrc, address=b"", port=0):
    return struct.pack(">HHI64sH", kind, 70, ssrc, address, port)


def rtp(payload_type=0x60, size=12, fill=0):
    return bytes([0x80, payload_type]) + bytes([fill]) * (size - 2)


def rtcp(packet_type=0xC8, size=28):
    return bytes([0x80, packet_type]) + bytes(size - 2)


def wait_until(condition, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.002)
    return condition()


class MediaServer:
    """Answers on its own thread until closed.

    answer_pings: reply to each ping with its sequence number.
    discovery: (address bytes, port) to answer discovery requests with, and
    decoys: datagrams sent just before each discovery response.
    """

    def __init__(self, answer_pings=True, discovery=(b"203.0.113.7", 50000), decoys=()):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.settimeout(0.05)
        self.port = self.sock.getsockname()[1]
        self.answer_pings = answer_pings
        self.discovery = discovery
        self.decoys = list(decoys)
        self.pings = []  # sequence numbers, in arrival order
        self.requests = []  # raw discovery requests
        self.other = []  # anything else that arrived
        self.client = None
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def connect(self, transport):
        """Connects the transport here and this server back to it."""
        transport.connect("127.0.0.1", self.port)
        view = socket.socket(fileno=transport.fileno())
        try:
            self.client = view.getsockname()[1]
        finally:
            view.detach()

    def send(self, *datagrams):
        for datagram in datagrams:
            self.sock.sendto(datagram, ("127.0.0.1", self.client))

    def _serve(self):
        while not self._stop.is_set():
            try:
                data, source = self.sock.recvfrom(4096)
            except (socket.timeout, OSError):
                continue
            if data[:4] == PING_MAGIC and len(data) == 8:
                self.pings.append(struct.unpack("<I", data[4:])[0])
                if self.answer_pings:
                    self.sock.sendto(REPLY_MAGIC + data[4:], source)
            elif len(data) == 74 and data[:4] == b"\x00\x01\x00\x46":
                self.requests.append(data)
                ssrc = struct.unpack(">I", data[4:8])[0]
                for decoy in self.decoys:
                    self.sock.sendto(decoy, source)
                if self.discovery is not None:
                    address, port = self.discovery
                    self.sock.sendto(discovery_packet(2, ssrc, address, port), source)
            else:
                self.other.append(data)

    def close(self):
        self._stop.set()
        self._thread.join()
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
