"""asyncio for a `_quillon.NativeUDPTransport`: received batches as an async
iterator.

    async with quillon.aio.packets(transport) as batches:
        async for batch in batches:      # a tuple of datagrams (bytes)
            ...

A batch listener on the transport's dispatcher thread hands each batch to the
event loop with `call_soon_threadsafe` (only when the loop is waiting, so a
busy loop costs no wake-ups). The queue between them is bounded: when it is
full the oldest batch is dropped and counted (`dropped_batches`,
`dropped_packets`), so a stalled consumer never builds up latency or memory.
The iteration ends cleanly when the stream is closed (`close`, also from
another thread or a listener), when the transport is closed (through the
stream with `close_transport`, at once; or directly, seen within
`closed_check` seconds while the consumer waits), or when the loop stops
(the consumer is cancelled; leaving `async with` stops listening). A
datagram that arrives after the loop closed is dropped without an error,
and the stream closes.
"""

from __future__ import annotations

import asyncio
import threading
from collections import deque
from collections.abc import AsyncIterator, Iterable
from types import TracebackType
from typing import Any, Protocol

__all__ = ["BatchTransport", "PacketStream", "packets"]

Batch = tuple[bytes, ...]


class BatchTransport(Protocol):
    """What the adapter needs of a `_quillon.NativeUDPTransport`."""

    def add_batch_listener(self, callback: Any, rtp: bool, rtcp: bool) -> int: ...

    def remove_listener(self, id: int) -> None: ...

    def send_packets(self, packets: Iterable[bytes]) -> tuple[int, int]: ...

    def close(self) -> None: ...


class PacketStream:
    """Batches of one transport, for one event loop. Made by `packets`.

    Iterate with `async for`; each item is a tuple of datagrams as the
    transport's batch listener got them (RTP and RTCP come as separate
    batches when both are asked for; `quillon.rtp.is_rtcp` tells them apart).
    """

    def __init__(
        self,
        transport: BatchTransport,
        *,
        rtp: bool = True,
        rtcp: bool = True,
        maxsize: int = 256,
        loop: asyncio.AbstractEventLoop | None = None,
        closed_check: float = 0.25,
    ) -> None:
        if maxsize < 1:
            raise ValueError("maxsize must be at least 1")
        if not closed_check > 0:
            raise ValueError("closed_check must be a positive number of seconds")
        self.transport = transport
        self.maxsize = maxsize
        self.closed_check = closed_check
        self.dropped_batches = 0
        self.dropped_packets = 0
        self._loop = loop if loop is not None else asyncio.get_running_loop()
        self._queue: deque[Batch] = deque()
        self._lock = threading.Lock()
        self._waiter: asyncio.Future[None] | None = None
        self._wake_pending = False
        self._closed = False
        self._check: asyncio.TimerHandle | None = None  # armed while the consumer waits
        self._listener: int | None = transport.add_batch_listener(self._on_batch, rtp, rtcp)

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def pending(self) -> int:
        """Batches waiting to be taken."""
        return len(self._queue)

    def close(self) -> None:
        """Ends the iteration once the batches already queued are taken, and
        stops listening. Safe from any thread, also from a listener, and
        after the loop closed. A transport closed directly is seen by the
        stream by itself, within `closed_check` seconds."""
        with self._lock:
            if self._closed:
                return
            self._closed = True
            listener, self._listener = self._listener, None
        if listener is not None:
            self.transport.remove_listener(listener)
        self._wake()

    def close_transport(self) -> None:
        """Closes the transport, then the stream."""
        self.transport.close()
        self.close()

    def __aiter__(self) -> AsyncIterator[Batch]:
        return self

    async def __anext__(self) -> Batch:
        queue = self._queue
        while True:
            with self._lock:
                if queue:
                    return queue.popleft()
                if self._closed:
                    raise StopAsyncIteration
                waiter = self._waiter = self._loop.create_future()
            if self._check is None:
                self._check = self._loop.call_later(self.closed_check, self._check_transport)
            try:
                await waiter
            finally:
                with self._lock:
                    if self._waiter is waiter:
                        self._waiter = None

    async def __aenter__(self) -> PacketStream:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()

    def _check_transport(self) -> None:
        # The loop's thread, while the consumer waits. A transport gives no
        # sign when it is closed, and its listeners simply stop being called;
        # an empty send is refused once it is closed and does nothing before.
        self._check = None
        if self._closed or self._waiter is None:
            return
        try:
            self.transport.send_packets(())
        except OSError:
            self.close()
            return
        self._check = self._loop.call_later(self.closed_check, self._check_transport)

    # The dispatcher thread's side.

    def _on_batch(self, batch: Batch) -> None:
        loop = self._loop
        if loop.is_closed():
            self.close()
            return
        with self._lock:
            if self._closed:
                return
            queue = self._queue
            if len(queue) >= self.maxsize:
                self.dropped_batches += 1
                self.dropped_packets += len(queue.popleft())
            queue.append(batch)
            if self._waiter is None or self._wake_pending:
                return
            self._wake_pending = True
        try:
            loop.call_soon_threadsafe(self._resume)
        except RuntimeError:
            # The loop closed: nothing will take batches any more.
            self.close()

    def _wake(self) -> None:
        # Any thread: resumes a waiting `__anext__`.
        with self._lock:
            if self._waiter is None or self._wake_pending:
                return
            self._wake_pending = True
        try:
            self._loop.call_soon_threadsafe(self._resume)
        except RuntimeError:
            pass  # the loop closed; nothing waits on it any more

    def _resume(self) -> None:
        # The loop's thread.
        with self._lock:
            self._wake_pending = False
            waiter, self._waiter = self._waiter, None
        if waiter is not None and not waiter.done():
            waiter.set_result(None)


def packets(
    transport: BatchTransport,
    *,
    rtp: bool = True,
    rtcp: bool = True,
    maxsize: int = 256,
    loop: asyncio.AbstractEventLoop | None = None,
    closed_check: float = 0.25,
) -> PacketStream:
    """Listens on `transport` for RTP and/or RTCP batches and gives them to
    `async for` on the running loop (or `loop`), through a queue of at most
    `maxsize` batches. Use it as `async with packets(transport) as batches`,
    which stops listening at the end of the block. While the consumer waits,
    the stream looks every `closed_check` seconds whether the transport was
    closed directly, and ends if so."""
    return PacketStream(transport, rtp=rtp, rtcp=rtcp, maxsize=maxsize, loop=loop, closed_check=closed_check)
