"""A media server for tests and demonstrations, on one UDP socket.

It answers IP discovery requests and keepalive pings the way a calling
client's media server does, and forwards every RTP and RTCP datagram from one
participant to all the others, through seeded network impairments per
direction: loss (optionally in bursts), reordering, duplication, jitter and
delay. A participant is any address that sent the server something (or a
transport given to `MediaServer.connect`).

The server stays bounded whatever arrives: at most `max_participants`
participants (datagrams from others are refused and counted), participants
that joined by sending expire after `idle_timeout` seconds of silence, the
ping and request logs keep the latest `log_size` entries, and delayed
datagrams wait in a queue of at most `max_delayed_bytes` (beyond it they are
dropped and counted). Datagrams are received into a 64 KiB buffer, larger
than any UDP datagram, so every datagram is forwarded whole.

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
import math
import random
import socket
import struct
import sys
import threading
import time
from collections import deque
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
      Since at least one packet passes between two bursts, bursts of mean
      length `burst` lose at most `burst / (burst + 1)`: more is refused.
    - `reorder`: fraction of packets held back by `reorder_ms` more than
      their neighbours, so that later ones overtake them.
    - `duplicate`: fraction of packets sent twice.
    - `jitter_ms`: each packet's delay varies by up to this much (uniformly),
      without reordering: a packet never leaves before the one sent before it
      (except reordered ones).
    - `delay_ms`: fixed one-way delay.

    Every setting must be a finite number; one out of range is a
    `ValueError` naming it.
    """

    loss: float = 0.0
    burst: float = 1.0
    reorder: float = 0.0
    reorder_ms: float = 15.0
    duplicate: float = 0.0
    jitter_ms: float = 0.0
    delay_ms: float = 0.0

    def __post_init__(self) -> None:
        for name in ("loss", "burst", "reorder", "reorder_ms", "duplicate", "jitter_ms", "delay_ms"):
            value = getattr(self, name)
            try:
                finite = math.isfinite(value)
            except TypeError:
                finite = False
            if not finite:
                raise ValueError(f"{name} must be a finite number, not {value!r}")
        for name in ("loss", "reorder", "duplicate"):
            value = getattr(self, name)
            if not 0.0 <= value <= 1.0:
                raise ValueError(f"{name} must be in range 0..=1")
        if self.burst < 1.0:
            raise ValueError("burst must be at least 1")
        limit = self.burst / (self.burst + 1.0)
        if self.burst > 1.0 and self.loss > limit + 1e-12:
            raise ValueError(
                f"loss {self.loss} is more than bursts of mean length {self.burst} can lose: at most "
                f"burst / (burst + 1) = {limit:.4g}, as at least one packet passes between bursts")
        for name in ("reorder_ms", "jitter_ms", "delay_ms"):
            if getattr(self, name) < 0.0:
                raise ValueError(f"{name} must not be negative")

    @property
    def mean_delay_ms(self) -> float:
        return self.delay_ms + self.jitter_ms / 2.0


NO_IMPAIRMENT = Impairment()


@dataclass
class DirectionCounters:
    """What happened to the packets of one direction (from one participant
    to another):

    - `received`: datagrams from the source to be forwarded to the
      destination.
    - `forwarded`: datagrams sent on or queued to be sent after their delay,
      duplicates included (those still delayed when the server closes are
      never sent).
    - `lost`: datagrams the impairment lost.
    - `duplicated`: datagrams sent twice.
    - `reordered`: copies held back to be overtaken.
    - `dropped`: copies not sent because the delay queue was full
      (`max_delayed_bytes`); not counted in `forwarded`.
    """

    received: int = 0
    forwarded: int = 0
    lost: int = 0
    duplicated: int = 0
    reordered: int = 0
    dropped: int = 0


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
        # At the limit loss the enter probability is 1; rounding must not take it past.
        self._enter = min(1.0, loss * self._leave / (1.0 - loss)) if impairment.burst > 1.0 else loss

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
    size: int = field(compare=False, default=0)


# What a queued datagram costs besides its bytes (the entry, its tuple, the heap slot).
_DUE_OVERHEAD = 160
# Larger than any UDP datagram (65,507 bytes of payload over IPv4).
_RECEIVE_SIZE = 65536


class _Participant:
    __slots__ = ("address", "pinned", "seen")

    def __init__(self, address: Address, pinned: bool, seen: float) -> None:
        self.address = address
        self.pinned = pinned  # joined by `join`/`connect`: stays until `leave`
        self.seen = seen


class MediaServer:
    """The server, serving on its own thread from construction until `close`.

    - `impairment`: the default for every direction; `impair` sets one for
      the directions between some participants.
    - `seed`: makes the impairments reproducible.
    - `answer_pings`: reply to keepalive pings (else only record them).
    - `answer_discovery` and `discovery_address`: answer IP discovery with
      `discovery_address` (address text, port), or with the requester's
      address as seen when that is None.
    - `forward`: send media on to the other participants.
    - `max_participants`: at most this many participants at a time; while
      full, a datagram from any other address is not answered, forwarded or
      recorded, and is counted in `refused` (`join` makes room instead).
    - `idle_timeout`: seconds after which a participant that joined by
      sending, and has sent nothing since, is forgotten (its directions,
      counters included, go with it). Those joined with `join` or `connect`
      stay until `leave`.
    - `log_size`: how many of the latest pings and requests are kept.
    - `max_delayed_bytes`: the most that datagrams waiting for their delay
      may take (their bytes plus a fixed cost each); beyond it a copy is
      dropped and counted in its direction's `dropped`.

    Read while it serves:

    - `participants`: {index: (host, port)} of the current participants;
      the index is the order of joining from 0, never used again.
    - `pings`: the sequence numbers of the latest keepalive pings;
      `requests`: the latest raw discovery requests; in order of arrival.
    - `counters`: {(source, destination): `DirectionCounters`} for each
      direction between current participants that carried media: `received`,
      `forwarded`, `lost`, `duplicated`, `reordered` and `dropped` datagrams.
    - `refused`: datagrams refused because the server was full.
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
        max_participants: int = 32,
        idle_timeout: float = 60.0,
        log_size: int = 1024,
        max_delayed_bytes: int = 32 << 20,
    ) -> None:
        if max_participants < 2:
            raise ValueError("max_participants must be at least 2")
        if not (isinstance(idle_timeout, (int, float)) and math.isfinite(idle_timeout) and idle_timeout > 0):
            raise ValueError("idle_timeout must be a finite positive number of seconds")
        if log_size < 0:
            raise ValueError("log_size must not be negative")
        if max_delayed_bytes < 0:
            raise ValueError("max_delayed_bytes must not be negative")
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
        self.max_participants = max_participants
        self.idle_timeout = float(idle_timeout)
        self.log_size = log_size
        self.max_delayed_bytes = max_delayed_bytes
        self.counters: dict[tuple[int, int], DirectionCounters] = {}
        self.refused = 0
        self.client: Address | None = None
        self._participants: dict[int, _Participant] = {}
        self._next_index = 0
        self._pings: deque[int] = deque(maxlen=log_size)
        self._requests: deque[bytes] = deque(maxlen=log_size)
        # (source, destination, impairment), later ones winning; None: every one.
        self._rules: list[tuple[int | None, int | None, Impairment]] = []
        self._impairers: dict[tuple[int, int], Impairer] = {}
        self._ping_impairers: dict[int, random.Random] = {}
        self._index: dict[Address, int] = {}
        self._last_due: dict[tuple[int, int], float] = {}
        self._due: list[_Due] = []
        self._due_bytes = 0
        self._order = 0
        self._next_expiry = time.monotonic() + self._expiry_period()
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="quillon-media-server", daemon=True)
        self._thread.start()

    # What it saw.

    @property
    def participants(self) -> dict[int, Address]:
        """{index: (host, port)} of the current participants (a copy)."""
        with self._lock:
            return {index: p.address for index, p in self._participants.items()}

    @property
    def pings(self) -> list[int]:
        """Sequence numbers of the latest `log_size` keepalive pings, oldest first (a copy)."""
        with self._lock:
            return list(self._pings)

    @property
    def requests(self) -> list[bytes]:
        """The latest `log_size` raw discovery requests, oldest first (a copy)."""
        with self._lock:
            return list(self._requests)

    # Participants and impairments.

    def join(self, address: Address) -> int:
        """Makes `address` a participant (if it is not one yet) that stays
        until `leave`; returns its index, its order of joining from 0. When
        the server is full, the participant quiet for the longest is
        forgotten to make room."""
        with self._lock:
            now = time.monotonic()
            if (address[0], address[1]) not in self._index and len(self._participants) >= self.max_participants:
                self._forget(min(self._participants, key=lambda i: self._participants[i].seen))
            index = self._join((address[0], address[1]), pinned=True, now=now)
        assert index is not None
        return index

    def leave(self, index: int) -> None:
        """Forgets participant `index` and its directions (an unknown index
        is ignored)."""
        with self._lock:
            self._forget(index)

    def connect(self, transport: _FilenoTransport) -> Address:
        """Connects a `NativeUDPTransport` to this server and makes it a
        participant (as `join`); `send` then sends to it. Returns its
        address."""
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
        participant `destination` (indexes; None: every one, also those
        joining later). Later calls win for the directions they name;
        decisions already made stay. Both None sets the default and forgets
        every earlier call."""
        with self._lock:
            if source is None and destination is None:
                self.default_impairment = impairment
                self._rules.clear()
            else:
                self._rules = [r for r in self._rules if (r[0], r[1]) != (source, destination)]
                self._rules.append((source, destination, impairment))
            for key, impairer in self._impairers.items():
                impairer.impairment = self._impairment(*key)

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

    # The serving thread (and the methods above), under the lock.

    def _join(self, address: Address, pinned: bool, now: float) -> int | None:
        index = self._index.get(address)
        if index is not None:
            participant = self._participants[index]
            participant.seen = now
            participant.pinned = participant.pinned or pinned
            return index
        if len(self._participants) >= self.max_participants:
            return None
        index = self._index[address] = self._next_index
        self._next_index += 1
        self._participants[index] = _Participant(address, pinned, now)
        return index

    def _forget(self, index: int) -> None:
        participant = self._participants.pop(index, None)
        if participant is None:
            return
        del self._index[participant.address]
        self._ping_impairers.pop(index, None)
        for table in (self._impairers, self.counters, self._last_due):
            for key in [key for key in table if index in key]:
                del table[key]
        self._rules = [r for r in self._rules if index not in (r[0], r[1])]

    def _expiry_period(self) -> float:
        return min(1.0, self.idle_timeout / 4.0)

    def _expire(self, now: float) -> None:
        self._next_expiry = now + self._expiry_period()
        quiet = now - self.idle_timeout
        for index in [i for i, p in self._participants.items() if not p.pinned and p.seen < quiet]:
            self._forget(index)

    def _impairment(self, source: int, destination: int) -> Impairment:
        for rule_source, rule_destination, impairment in reversed(self._rules):
            if rule_source in (None, source) and rule_destination in (None, destination):
                return impairment
        return self.default_impairment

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
        buffer = bytearray(_RECEIVE_SIZE)
        view = memoryview(buffer)
        recv = sock.recvfrom_into
        due = self._due
        while not self._stop.is_set():
            timeout = 0.05
            if due:
                timeout = min(timeout, max(0.0, due[0].at - time.monotonic()))
            sock.settimeout(timeout)
            source = None
            try:
                size, source = recv(buffer)
            except (TimeoutError, BlockingIOError, socket.timeout):
                pass
            except OSError:
                if self._stop.is_set():
                    return
                # e.g. a port-unreachable report from a participant gone away
            now = time.monotonic()
            if source is not None or now >= self._next_expiry:
                with self._lock:
                    if source is not None:
                        self._handle(bytes(view[:size]), source[:2], now)
                    if now >= self._next_expiry:
                        self._expire(now)
            if due:
                self._send_due(time.monotonic())

    def _handle(self, data: bytes, source: Address, now: float) -> None:
        is_ping = len(data) == 8 and data[:4] == PING_MAGIC
        is_request = len(data) == 74 and data[:4] == DISCOVERY_REQUEST
        if not (is_ping or is_request) and (len(data) < 8 or data[0] & 0xC0 != 0x80):
            return
        index = self._join(source, pinned=False, now=now)
        if index is None:
            self.refused += 1
            return
        if is_ping:
            self._pings.append(struct.unpack_from("<I", data, 4)[0])
            if self.answer_pings:
                reply = PING_REPLY_MAGIC + data[4:]
                delay = self._ping_delay(index)
                if delay <= 0.0:
                    self.sock.sendto(reply, source)
                else:
                    self._schedule(now + delay, reply, source)
            return
        if is_request:
            self._requests.append(data)
            for reply in self.discovery_reply(struct.unpack_from(">I", data, 4)[0], source):
                self.sock.sendto(reply, source)
            return
        if not self.forward:
            return
        for destination, participant in list(self._participants.items()):
            if destination != index:
                self._forward(data, index, destination, participant.address, now)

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
            if delay <= 0.0 and at <= now and not self._due:
                counters.forwarded += 1
                self.sock.sendto(data, address)
            elif self._schedule(at, data, address, limited=True):
                counters.forwarded += 1
            else:
                counters.dropped += 1
                continue
            if impairer.ordered:
                self._last_due[key] = at
            else:
                counters.reordered += 1

    def _ping_delay(self, index: int) -> float:
        # A media round trip through the server: to another participant and
        # back, as sampled from each direction's delay and jitter.
        other = next((i for i in self._participants if i != index), index)
        rnd = self._ping_impairers.get(index)
        if rnd is None:
            rnd = self._ping_impairers[index] = random.Random(f"{self.seed}:ping:{index}")
        total = 0.0
        for imp in (self._impairment(index, other), self._impairment(other, index)):
            total += imp.delay_ms + imp.jitter_ms * rnd.random()
        return total / 1000.0

    def _schedule(self, at: float, data: bytes, to: Address, limited: bool = False) -> bool:
        size = len(data) + _DUE_OVERHEAD
        if limited and self._due_bytes + size > self.max_delayed_bytes:
            return False
        self._order += 1
        self._due_bytes += size
        heapq.heappush(self._due, _Due(at, self._order, data, to, size))
        return True

    def _send_due(self, now: float) -> None:
        due = self._due
        sendto = self.sock.sendto
        while due and due[0].at <= now:
            item = heapq.heappop(due)
            self._due_bytes -= item.size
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
    parser.add_argument("--max-participants", type=int, default=32)
    parser.add_argument("--idle-timeout", type=float, default=60.0, help="seconds before a quiet participant is forgotten")
    args = parser.parse_args(argv)
    try:
        impairment = _impairment_from(args)
    except ValueError as error:
        parser.error(str(error))
    try:
        server = MediaServer(args.host, args.port, impairment=impairment, seed=args.seed,
                             max_participants=args.max_participants, idle_timeout=args.idle_timeout)
    except ValueError as error:
        parser.error(str(error))
    with server:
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
