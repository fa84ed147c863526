"""asyncio for the module: a `_quillon.NativeUDPTransport`'s received batches
as an async iterator, and a `_quillon.VideoSendPipeline`'s sends as
awaitables.

    async with quillon.aio.packets(transport) as batches:
        async for batch in batches:      # a tuple of datagrams (bytes)
            ...

A receiver that also has timers (a reorder buffer's `next_deadline()`) waits
with `next`, which comes back with a batch, or empty at the deadline, so one
task does both:

    while (batch := await batches.next(deadline=buffer.next_deadline())) is not None:
        ...                              # push the batch (maybe empty), release, nacks

One task at a time may wait on a stream: a second one that tries gets a
`RuntimeError`, and the first goes on as before.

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

Sending: `VideoSender(pipeline)` runs the pipeline's sends, which pace and
wait between bursts, on a worker thread of its own, one at a time in the
order they were asked for, so the loop runs meanwhile:

    async with quillon.aio.VideoSender(pipeline) as sender:
        result = await sender.send_video_frame(crypto, fd, ssrc, frame, None, 33.3, "video", 4, 0.002)
"""

from __future__ import annotations

import asyncio
import functools
import math
import threading
import time
from collections import deque
from collections.abc import AsyncIterator, Callable, Iterable
from concurrent.futures import ThreadPoolExecutor
from types import TracebackType
from typing import TYPE_CHECKING, Any, Protocol, TypeVar

if TYPE_CHECKING:
    from _quillon import FrameSendResult, NackResult, RtxPacketResult, TransportCrypto, VideoSendPipeline

__all__ = ["BatchTransport", "PacketStream", "VideoSender", "packets"]

Batch = tuple[bytes, ...]
T = TypeVar("T")


class BatchTransport(Protocol):
    """What the adapter needs of a `_quillon.NativeUDPTransport`."""

    def add_batch_listener(self, callback: Any, rtp: bool, rtcp: bool) -> int: ...

    def remove_listener(self, id: int) -> None: ...

    def send_packets(self, packets: Iterable[bytes]) -> tuple[int, int]: ...

    def close(self) -> None: ...


class PacketStream:
    """Batches of one transport, for one event loop. Made by `packets`.

    Iterate with `async for`, or call `next` to also wake at a deadline;
    each item is a tuple of datagrams as the transport's batch listener got
    them (RTP and RTCP come as separate batches when both are asked for;
    `quillon.rtp.is_rtcp` tells them apart). One task at a time may wait:
    another task that tries while one waits gets a `RuntimeError`.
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
        self._consumer: object | None = None  # the task inside a wait, woken or not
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
        batch = await self._take(None)
        if batch is None:
            raise StopAsyncIteration
        return batch

    async def next(self, timeout: float | None = None, *, deadline: float | None = None) -> Batch | None:
        """The next batch; or, when none comes before the deadline, an empty
        tuple at the deadline; or None once the stream has ended (where
        `async for` ends). `deadline` is a `time.monotonic()` time (as a
        reorder buffer's `next_deadline()`, None for none), `timeout` seconds
        from now; with both, the earlier counts; with neither, it waits as
        long as it takes. With a deadline already passed it takes a batch
        already queued, or comes back empty after letting the loop run other
        tasks once (so a receiver behind its deadlines never starves it)."""
        if timeout is not None:
            if math.isnan(timeout):
                raise ValueError("timeout must be a number of seconds, not nan")
            at = time.monotonic() + timeout
            deadline = at if deadline is None else min(deadline, at)
        elif deadline is not None and math.isnan(deadline):
            raise ValueError("deadline must be a time.monotonic() time, not nan")
        return await self._take(deadline)

    async def _take(self, deadline: float | None) -> Batch | None:
        # A batch; () once the deadline passed; None at the end.
        queue = self._queue
        loop = self._loop
        me: object = asyncio.current_task() or object()
        if deadline is not None and time.monotonic() >= deadline:
            with self._lock:
                if queue:
                    return queue.popleft()
            await asyncio.sleep(0)
            with self._lock:
                if queue:
                    return queue.popleft()
                return None if self._closed else ()
        expired = False
        timer: asyncio.TimerHandle | None = None
        waiter: asyncio.Future[None] | None = None

        def expire() -> None:
            # The loop's thread: wakes this call's waiter.
            nonlocal expired
            expired = True
            if waiter is not None and not waiter.done():
                waiter.set_result(None)

        try:
            while True:
                with self._lock:
                    if queue:
                        return queue.popleft()
                    if self._closed:
                        return None
                    if expired:
                        return ()
                    if self._consumer is not None and self._consumer is not me:
                        raise RuntimeError("another task is already waiting on this stream: one consumer at a time")
                    self._consumer = me
                    waiter = self._waiter = loop.create_future()
                if deadline is not None and timer is None:
                    timer = loop.call_later(max(0.0, deadline - time.monotonic()), expire)
                if self._check is None:
                    self._check = loop.call_later(self.closed_check, self._check_transport)
                try:
                    await waiter
                finally:
                    with self._lock:
                        if self._waiter is waiter:
                            self._waiter = None
        finally:
            if timer is not None:
                timer.cancel()
            with self._lock:
                if self._consumer is me:
                    self._consumer = None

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


class VideoSender:
    """The sends of one `_quillon.VideoSendPipeline` from asyncio.

    Each method starts the pipeline's member of the same name (same
    arguments) on a worker thread of this sender's own, and returns an
    asyncio future of its result (or exception). Sends run one at a time,
    in the order the methods were called, whichever tasks called them, so
    frames and retransmissions leave in that order; the pacing waits happen
    on the worker, with the interpreter lock let go, and the loop runs
    meanwhile. Call the methods on the loop's thread. Cancelling a future
    skips its send if it has not started; one that started finishes.

    Use one sender per pipeline (two would not keep each other's order),
    as `async with VideoSender(pipeline) as sender`: leaving the block waits
    for the sends already asked for.
    """

    def __init__(self, pipeline: VideoSendPipeline, *, loop: asyncio.AbstractEventLoop | None = None) -> None:
        self.pipeline = pipeline
        self._loop = loop if loop is not None else asyncio.get_running_loop()
        self._executor = ThreadPoolExecutor(max_workers=1, thread_name_prefix="quillon-video-send")
        self._pending: set[asyncio.Future[Any]] = set()
        self._closed = False

    @property
    def closed(self) -> bool:
        return self._closed

    @property
    def pending(self) -> int:
        """Sends asked for and not finished."""
        return len(self._pending)

    def submit(self, function: Callable[..., T], *args: Any) -> asyncio.Future[T]:
        """Runs `function(*args)` on the worker in turn with the sends, e.g.
        the pipeline's `configure_stream` between two frames. Raises
        `RuntimeError` once the sender is closed."""
        if self._closed:
            raise RuntimeError("the video sender is closed")
        future = self._loop.run_in_executor(self._executor, functools.partial(function, *args))
        self._pending.add(future)
        future.add_done_callback(self._pending.discard)
        return future

    def send_video_frame(
        self,
        crypto: TransportCrypto,
        fd: int,
        media_ssrc: int,
        frame: bytes,
        metadata_frame: bytes | None,
        frame_time_ms: float,
        media_stream_type: str,
        burst_size: int,
        burst_interval: float,
    ) -> asyncio.Future[FrameSendResult]:
        """`VideoSendPipeline.send_video_frame` in turn; its future."""
        return self.submit(self.pipeline.send_video_frame, crypto, fd, media_ssrc, frame, metadata_frame,
                           frame_time_ms, media_stream_type, burst_size, burst_interval)

    def send_video_rtx_packet(
        self, crypto: TransportCrypto, fd: int, media_ssrc: int, sequence: int, media_stream_type: str
    ) -> asyncio.Future[RtxPacketResult]:
        """`VideoSendPipeline.send_video_rtx_packet` in turn; its future."""
        return self.submit(self.pipeline.send_video_rtx_packet, crypto, fd, media_ssrc, sequence, media_stream_type)

    def send_video_rtx_for_nack(
        self,
        crypto: TransportCrypto,
        fd: int,
        payload: bytes,
        media_stream_type: str,
        burst_size: int,
        burst_interval: float,
    ) -> asyncio.Future[NackResult]:
        """`VideoSendPipeline.send_video_rtx_for_nack` in turn; its future."""
        return self.submit(self.pipeline.send_video_rtx_for_nack, crypto, fd, payload, media_stream_type,
                           burst_size, burst_interval)

    def close(self) -> None:
        """Takes no more sends; those asked for still go, then the worker
        ends. Safe to call again."""
        if not self._closed:
            self._closed = True
            self._executor.shutdown(wait=False)

    async def aclose(self) -> None:
        """`close`, then waits for the sends asked for (their errors stay
        with their futures)."""
        self.close()
        if self._pending:
            await asyncio.wait(list(self._pending))

    async def __aenter__(self) -> VideoSender:
        return self

    async def __aexit__(
        self,
        exc_type: type[BaseException] | None,
        exc: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        await self.aclose()
