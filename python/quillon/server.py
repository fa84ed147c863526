"""A media server for tests and demonstrations, on one UDP socket.

It answers IP discovery requests and keepalive pings the way a calling
client's media server does, and forwards every RTP and RTCP datagram from one
participant to all the others, through seeded network impairments per
direction: loss (optionally in bursts), reordering, duplication, jitter and
delay. A participant is any address that sent the server something (or a
transport given to `MediaServer.connect`).

    with MediaServer(impairment=Impairment(loss=0.03, burst=3, jitter_ms=20), seed=7) as server:
        a.connect(*server.address); b.connect(*server.address)
        ...

Impairment decisions depend only on the seed, the two participants' order of
joining and the number of packets sent in that direction, so a run is
reproducible (`Impairer` makes them, and can be used alone). Keepalive ping
replies are delayed as a round trip of media through the server would be, so
the round-trip time the client measures is the one retransmissions see; they
are never lost.

Run alone: `python -m quillon.server --port 50000 --loss 0.03 --burst 3`.
"""

from __future__ import annotations

import argparse
import heapq
import random
import socket
import struct
import sys
import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass, field
from types import TracebackType
from typing import Any, Protocol

__all__ = [
    "DirectionCounters",
    "Impairer",
    "Impairment",
    "MediaServer",
    "discovery_response",
    "main",
]

Address = tuple[str, int]

PING_MAGIC = b"\x37\x13\xfe\xca"
PING_REPLY_MAGIC = b"\x37\x13\x0d\xf0"
DISCOVERY_REQUEST = b"\x00\x01\x00\x46"
_DISCOVERY = struct.Struct(">HHI64sH")


def discovery_response(ssrc: int, address: str | bytes, port: int) -> bytes:
    """The 74-byte IP discovery response for `ssrc`: the external address as
    text (at most 64 bytes) and port."""
    raw = address.encode() if isinstance(address, str) else address
    return _DISCOVERY.pack(2, 70, ssrc, raw, port)


@dataclass(frozen=True)
class Impairment:
    """Network impairments of one direction.

    - `loss`: fraction of packets lost, 0 to 1.
    - `burst`: mean length of a loss burst in packets (1: independent
      losses); the loss fraction stays `loss` (a two-state Markov model).
    - `reorder`: fraction of packets held back by `reorder_ms` more than
      their neighbours, so that later ones overtake them.
    - `duplicate`: fraction of packets sent twice.
    - `jitter_ms`: each packet's delay varies by up to this much (uniformly),
      without reordering: a packet never leaves before the one sent before it
      (except reordered ones).
    - `delay_ms`: fixed one-way delay.
    """

    loss: float = 0.0
    burst: float = 1.0
    reorder: float = 0.0
    reorder_ms: float = 15.0
    duplicate: float = 0.0
    jitter_ms: float = 0.0
    delay_ms: float = 0.0

    def __post_init__(self) -> None:
        for name in ("loss", "reorder", "duplicate"):
            value = getattr(self, name)
            if not 0.0 <= value <= 1.0:
                raise ValueError(f"{name} must be in range 0..=1")
        if self.loss >= 1.0 and self.burst > 1.0:
            raise ValueError("loss must be below 1 with bursts")
        if self.burst < 1.0:
            raise ValueError("burst must be at least 1")
        for name in ("reorder_ms", "jitter_ms", "delay_ms"):
            if getattr(self, name) < 0.0:
                raise ValueError(f"{name} must not be negative")

    @property
    def mean_delay_ms(self) -> float:
        return self.delay_ms + self.jitter_ms / 2.0


NO_IMPAIRMENT = Impairment()


@dataclass
class DirectionCounters:
    """What happened to the packets of one direction."""

    received: int = 0
    forwarded: int = 0  # datagrams sent on, duplicates included
    lost: int = 0
    duplicated: int = 0
    reordered: int = 0


class Impairer:
    """The seeded decisions of one direction: for each packet, `decide`
    returns the delays (seconds) of the copies to send, in order: none when
    the packet is lost, two when it is duplicated. `ordered` is False when the
    packet is to be reordered (held back, not holding later ones)."""

    __slots__ = ("_impairment", "_random", "_in_burst", "_enter", "_leave", "ordered")

    def __init__(self, impairment: Impairment, seed: int | str | bytes) -> None:
        self._random = random.Random(seed)
        self._in_burst = False
        self.ordered = True
        self.impairment = impairment

    @property
    def impairment(self) -> Impairment:
        return self._impairment

    @impairment.setter
    def impairment(self, impairment: Impairment) -> None:
        self._impairment = impairment
        # Burst losses: enter a burst with probability p, leave it with r, so
        # bursts last 1/r packets on average and p / (p + r) are lost.
        loss = impairment.loss
        self._leave = 1.0 / impairment.burst
        self._enter = loss * self._leave / (1.0 - loss) if impairment.burst > 1.0 else loss

    def decide(self) -> list[float]:
        imp = self._impairment
        rnd = self._random.random
        # Every packet draws the same number of values whatever happens to
        # it, so one setting changed leaves the other decisions as they were.
        loss_draw, reorder_draw, dup_draw, jitter_a, jitter_b = rnd(), rnd(), rnd(), rnd(), rnd()
        if imp.burst > 1.0:
            if self._in_burst:
                self._in_burst = loss_draw >= self._leave
            else:
                self._in_burst = loss_draw < self._enter
            lost = self._in_burst
        else:
            lost = loss_draw < imp.loss
        self.ordered = True
        if lost:
            return []
        delay = (imp.delay_ms + imp.jitter_ms * jitter_a) / 1000.0
        if reorder_draw < imp.reorder:
            self.ordered = False
            delay += imp.reorder_ms / 1000.0
        if dup_draw < imp.duplicate:
            return [delay, delay + imp.jitter_ms * jitter_b / 1000.0]
        return [delay]


class _FilenoTransport(Protocol):
    def fileno(self) -> int: ...

    def connect(self, address: str, port: int) -> Any: ...


@dataclass(order=True)
class _Due:
    at: float
    order: int
    data: bytes = field(compare=False)
    to: Address = field(compare=False)


class MediaServer:
    """The server, serving on its own thread from construction until `close`.

    - `impairment`: the default for every direction; `impair` sets one for a
      pair of participants.
    - `seed`: makes the impairments reproducible.
    - `answer_pings`: reply to keepalive pings (else only record them).
    - `answer_discovery` and `discovery_address`: answer IP discovery with
      `discovery_address` (address text, port), or with the requester's
      address as seen when that is None.
    - `forward`: send media on to the other participants.

    `pings` (sequence numbers) and `requests` (raw discovery requests) record
    what arrived, in order; `counters` what happened per direction.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        impairment: Impairment = NO_IMPAIRMENT,
        seed: int = 0,
        answer_pings: bool = True,
        answer_discovery: bool = True,
        discovery_address: tuple[str | bytes, int] | None = None,
        forward: bool = True,
    ) -> None:
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 22)
        self.address: Address = self.sock.getsockname()[:2]
        self.port = self.address[1]
        self.seed = seed
        self.default_impairment = impairment
        self.answer_pings = answer_pings
        self.answer_discovery = answer_discovery
        self.discovery_address = discovery_address
        self.forward = forward
        self.participants: list[Address] = []
        self.pings: list[int] = []
        self.requests: list[bytes] = []
        self.counters: dict[tuple[int, int], DirectionCounters] = {}
        self.client: Address | None = None
        self._impairments: dict[tuple[int, int], Impairment] = {}
        self._impairers: dict[tuple[int, int], Impairer] = {}
        self._ping_impairers: dict[int, random.Random] = {}
        self._index: dict[Address, int] = {}
        self._last_due: dict[tuple[int, int], float] = {}
        self._due: list[_Due] = []
        self._order = 0
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="quillon-media-server", daemon=True)
        self._thread.start()

    # Participants and impairments.

    def join(self, address: Address) -> int:
        """Makes `address` a participant (if it is not one yet); returns its
        index, its order of joining from 0."""
        with self._lock:
            return self._join(address)

    def connect(self, transport: _FilenoTransport) -> Address:
        """Connects a `NativeUDPTransport` to this server and makes it a
        participant; `send` then sends to it. Returns its address."""
        transport.connect(self.address[0], self.port)
        view = socket.socket(fileno=transport.fileno())
        try:
            address: Address = view.getsockname()[:2]
        finally:
            view.detach()
        self.join(address)
        self.client = address
        return address

    def impair(self, impairment: Impairment, source: int | None = None, destination: int | None = None) -> None:
        """Sets the impairment of the direction from participant `source` to
        participant `destination` (indexes; None: every one). Later calls win
        for the directions they name; decisions already made stay."""
        with self._lock:
            if source is None and destination is None:
                self.default_impairment = impairment
                self._impairments.clear()
            else:
                count = max(len(self.participants), (source or 0) + 1, (destination or 0) + 1)
                for s in range(count) if source is None else (source,):
                    for d in range(count) if destination is None else (destination,):
                        if s != d:
                            self._impairments[s, d] = impairment
            for key in list(self._impairers):
                self._impairers[key].impairment = self._impairment(*key)

    def send(self, *datagrams: bytes, to: Address | None = None) -> None:
        """Sends datagrams as they are to `to` or the last `connect`ed
        transport, without impairment."""
        target = to if to is not None else self.client
        if target is None:
            raise ValueError("no participant to send to")
        for datagram in datagrams:
            self.sock.sendto(datagram, target)

    def close(self) -> None:
        """Stops serving (packets still delayed are dropped) and closes the
        socket. Safe to call again."""
        if not self._stop.is_set():
            self._stop.set()
            self._thread.join()
            self.sock.close()

    def __enter__(self) -> MediaServer:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def discovery_reply(self, ssrc: int, source: Address) -> list[bytes]:
        """The datagrams that answer a discovery request for `ssrc` from
        `source` (a subclass may add others)."""
        if not self.answer_discovery:
            return []
        address, port = self.discovery_address or source
        return [discovery_response(ssrc, address, port)]

    # The serving thread.

    def _join(self, address: Address) -> int:
        index = self._index.get(address)
        if index is None:
            index = self._index[address] = len(self.participants)
            self.participants.append(address)
        return index

    def _impairment(self, source: int, destination: int) -> Impairment:
        return self._impairments.get((source, destination), self.default_impairment)

    def _impairer(self, source: int, destination: int) -> Impairer:
        key = (source, destination)
        impairer = self._impairers.get(key)
        if impairer is None:
            impairer = Impairer(self._impairment(source, destination), f"{self.seed}:{source}:{destination}")
            self._impairers[key] = impairer
            self.counters[key] = DirectionCounters()
        return impairer

    def _serve(self) -> None:
        sock = self.sock
        recv = sock.recvfrom
        due = self._due
        while not self._stop.is_set():
            timeout = 0.05
            if due:
                timeout = min(timeout, max(0.0, due[0].at - time.monotonic()))
            sock.settimeout(timeout)
            try:
                data, source = recv(4096)
            except (TimeoutError, BlockingIOError, socket.timeout):
                data = b""
                source = None
            except OSError:
                if self._stop.is_set():
                    return
                data = b""  # e.g. a port-unreachable report from a participant gone away
                source = None
            if source is not None:
                with self._lock:
                    self._handle(data, source[:2])
            if due:
                self._send_due(time.monotonic())

    def _handle(self, data: bytes, source: Address) -> None:
        now = time.monotonic()
        if len(data) == 8 and data[:4] == PING_MAGIC:
            index = self._join(source)
            self.pings.append(struct.unpack_from("<I", data, 4)[0])
            if self.answer_pings:
                reply = PING_REPLY_MAGIC + data[4:]
                delay = self._ping_delay(index)
                if delay <= 0.0:
                    self.sock.sendto(reply, source)
                else:
                    self._schedule(now + delay, reply, source)
            return
        if len(data) == 74 and data[:4] == DISCOVERY_REQUEST:
            self._join(source)
            self.requests.append(data)
            for reply in self.discovery_reply(struct.unpack_from(">I", data, 4)[0], source):
                self.sock.sendto(reply, source)
            return
        if len(data) < 8 or data[0] & 0xC0 != 0x80:
            return
        index = self._join(source)
        if not self.forward:
            return
        for destination, address in enumerate(self.participants):
            if destination != index:
                self._forward(data, index, destination, address, now)

    def _forward(self, data: bytes, source: int, destination: int, address: Address, now: float) -> None:
        impairer = self._impairer(source, destination)
        counters = self.counters[source, destination]
        counters.received += 1
        delays = impairer.decide()
        if not delays:
            counters.lost += 1
            return
        if len(delays) > 1:
            counters.duplicated += 1
        key = (source, destination)
        for delay in delays:
            at = now + delay
            if impairer.ordered:
                # Jitter without reordering: not before the previous packet.
                at = max(at, self._last_due.get(key, 0.0))
                self._last_due[key] = at
            else:
                counters.reordered += 1
            counters.forwarded += 1
            if delay <= 0.0 and at <= now and not self._due:
                self.sock.sendto(data, address)
            else:
                self._schedule(at, data, address)

    def _ping_delay(self, index: int) -> float:
        # A media round trip through the server: to another participant and
        # back, as sampled from each direction's delay and jitter.
        others = [i for i in range(len(self.participants)) if i != index] or [index]
        other = others[0]
        rnd = self._ping_impairers.get(index)
        if rnd is None:
            rnd = self._ping_impairers[index] = random.Random(f"{self.seed}:ping:{index}")
        total = 0.0
        for imp in (self._impairment(index, other), self._impairment(other, index)):
            total += imp.delay_ms + imp.jitter_ms * rnd.random()
        return total / 1000.0

    def _schedule(self, at: float, data: bytes, to: Address) -> None:
        self._order += 1
        heapq.heappush(self._due, _Due(at, self._order, data, to))

    def _send_due(self, now: float) -> None:
        due = self._due
        sendto = self.sock.sendto
        while due and due[0].at <= now:
            item = heapq.heappop(due)
            try:
                sendto(item.data, item.to)
            except OSError:
                pass  # a participant gone away; the others go on


def _impairment_from(args: argparse.Namespace) -> Impairment:
    return Impairment(
        loss=args.loss,
        burst=args.burst,
        reorder=args.reorder,
        reorder_ms=args.reorder_ms,
        duplicate=args.duplicate,
        jitter_ms=args.jitter,
        delay_ms=args.delay,
    )


def main(argv: Sequence[str] | None = None) -> int:
    """`python -m quillon.server`: serves until interrupted."""
    parser = argparse.ArgumentParser(prog="python -m quillon.server", description=__doc__.splitlines()[0] if __doc__ else None)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--loss", type=float, default=0.0, help="fraction of packets lost")
    parser.add_argument("--burst", type=float, default=1.0, help="mean loss burst length, packets")
    parser.add_argument("--reorder", type=float, default=0.0, help="fraction of packets reordered")
    parser.add_argument("--reorder-ms", type=float, default=15.0)
    parser.add_argument("--duplicate", type=float, default=0.0, help="fraction of packets duplicated")
    parser.add_argument("--jitter", type=float, default=0.0, help="jitter, ms")
    parser.add_argument("--delay", type=float, default=0.0, help="one-way delay, ms")
    args = parser.parse_args(argv)
    try:
        impairment = _impairment_from(args)
    except ValueError as error:
        parser.error(str(error))
    with MediaServer(args.host, args.port, impairment=impairment, seed=args.seed) as server:
        print(f"serving on {server.address[0]}:{server.port}", flush=True)
        try:
            while True:
                time.sleep(1.0)
        except KeyboardInterrupt:
            pass
        for (source, destination), counters in sorted(server.counters.items()):
            print(f"{source} -> {destination}: {counters}", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
