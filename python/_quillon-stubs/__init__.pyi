"""Real-time media work for a Python calling client: UDP transport, AEAD
transport encryption, video packetizing and sending with retransmission,
depacketizers, PCM arithmetic and desktop capture.

Conventions that hold for every member:

* Every parameter is required and may be passed by position or keyword,
  except the keyword-only ``arrival_times`` of ``add_batch_listener``.
* ``bytes`` parameters take ``bytes`` (or a subclass) only: ``bytearray`` and
  ``memoryview`` are refused with ``TypeError``.
* Integer parameters take ``int`` or any object with ``__index__``; a value
  outside the stated range raises ``OverflowError``. Float parameters take
  anything ``float()`` accepts through ``__float__`` or ``__index__``.
* Bool parameters take exactly ``True``/``False`` (or a NumPy bool scalar);
  ``1`` and ``0`` are refused with ``TypeError``.
* A conversion error carries the note ``while processing '<name>'`` on
  Python 3.11 and later.
* ``OSError`` is raised for socket and system failures, ``ValueError`` for bad
  arguments and malformed data, ``RuntimeError`` for state, cipher and capture
  failures, and ``NativeFault`` for internal faults.
* Members that do native work (sockets, ciphers, packetizing, capture) let
  the interpreter lock go while they work; other Python threads keep running.

The result and statistics types below (``DecryptedRtpPacket``,
``TransportStats`` and the like) exist for type checkers only: the module
returns plain tuples and dicts. Import them under ``typing.TYPE_CHECKING``.
"""

from collections.abc import Callable, Iterable, Sequence
from typing import (
    Literal,
    SupportsFloat,
    SupportsIndex,
    TypeAlias,
    TypedDict,
    TypeVar,
    final,
    overload,
    type_check_only,
)

__all__ = [
    "TransportCrypto",
    "strip_h264_filler_nalus",
    "H264Depacketizer",
    "H265Depacketizer",
    "VP8Depacketizer",
    "VP9Depacketizer",
    "AV1Depacketizer",
    "VideoSendPipeline",
    "VideoReceivePipeline",
    "pcm16_add",
    "pcm16_mul",
    "pcm16_mix",
    "pcm16_time_stretch",
    "DesktopFrameSource",
    "NativeUDPTransport",
]

# Anything the float conversion takes: float, int, objects with __float__
# or __index__.
_Real: TypeAlias = SupportsFloat | SupportsIndex
_Chunk = TypeVar("_Chunk", bound=bytes | bytearray | Sequence[SupportsIndex])

# --- result shapes (type checking only) -------------------------------------

@type_check_only
class ExtensionElement(tuple[int, bytes]):
    """One RTP header extension element, as a plain 2-tuple ``(id, data)``.

    0. ``id`` (int): the element id, 1 to 14 in the one-byte form, 1 to 255
       in the two-byte form.
    1. ``data`` (bytes): the element's data, 1 to 16 bytes in the one-byte
       form, 0 to 255 in the two-byte form.
    """

@type_check_only
class DecryptedRtpPacket(
    tuple[int, int, bool, bool, int, int, int, bool, bytes, tuple[ExtensionElement, ...], bytes]
):
    """One opened RTP packet, as a plain 11-tuple. Unpack it::

        (index, payload_type, marker, padding, sequence, timestamp, ssrc,
         extension, extension_body, elements, payload) = packet

    0. ``index`` (int): position of the packet in the input of
       ``decrypt_rtp_packets``, counting every input item, dropped ones
       included, so it ties a result back to its datagram.
    1. ``payload_type`` (int): 0 to 127.
    2. ``marker`` (bool): the RTP marker bit; for video, the last packet of
       a frame.
    3. ``padding`` (bool): the P bit as it was on the wire; the padding
       itself is already removed from ``payload``.
    4. ``sequence`` (int): RTP sequence number, 0 to 65535, wrapping.
    5. ``timestamp`` (int): RTP timestamp, 0 to 2**32 - 1, wrapping; a 90 kHz
       clock for video.
    6. ``ssrc`` (int): the stream's SSRC, 0 to 2**32 - 1.
    7. ``extension`` (bool): the X bit.
    8. ``extension_body`` (bytes): the header extension body (after its
       4-byte header, which is in the clear part), empty when ``extension``
       is false. A video packet of this module carries its header extension
       block here (44 bytes with the default texts).
    9. ``elements`` (tuple of ``ExtensionElement``): the body parsed into
       ``(id, data)`` pairs for the one-byte (0xBEDE) and two-byte
       (0x100x) profiles; empty for other profiles. Padding bytes are
       skipped; an element that runs past the body ends the walk.
    10. ``payload`` (bytes): the media payload: the plaintext after the
        extension body, padding removed. For video it starts at the codec's
        payload header or descriptor, ready for a depacketizer.
    """

@type_check_only
class DecryptedRtpBatch(tuple[int, tuple[DecryptedRtpPacket, ...]]):
    """Result of ``decrypt_rtp_packets``, a plain 2-tuple ``(dropped, packets)``.

    0. ``dropped`` (int): number of input items that did not open: too
       short, not RTP version 2, failed authentication, bad padding or an
       extension longer than the plaintext. They are not reported otherwise.
    1. ``packets`` (tuple of ``DecryptedRtpPacket``): the packets that
       opened, in input order.
    """

@type_check_only
class RtcpSubpacket(tuple[int, int, int, bytes]):
    """One sub-packet of an opened RTCP compound packet, a plain 4-tuple::

        packet_type, count, ssrc, body = subpacket

    0. ``packet_type`` (int): 200 sender report, 201 receiver report, 205
       transport feedback (generic NACK when ``count`` is 1), 206 payload
       feedback (PLI when ``count`` is 1), and so on.
    1. ``count`` (int): the low 5 bits of the first byte (report count or
       feedback message type).
    2. ``ssrc`` (int): the sender SSRC, bytes 4 to 7 of the sub-packet.
    3. ``body`` (bytes): the sub-packet after its first ``header_len`` bytes.
       With ``header_len`` 8 and a generic NACK this is exactly the body
       ``VideoSendPipeline.send_video_rtx_for_nack`` takes: media SSRC,
       then PID/BLP entries.
    """

@type_check_only
class SendPacketsResult(tuple[int, int]):
    """Result of ``NativeUDPTransport.send_packets``, a plain 2-tuple.

    0. ``datagrams`` (int): datagrams sent.
    1. ``octets`` (int): bytes sent, the sum of their lengths.
    """

@type_check_only
class DiscoveredAddress(tuple[str, int]):
    """Result of ``NativeUDPTransport.discover_ip``, a plain 2-tuple.

    0. ``address`` (str): the external address as the media server saw it,
       as text, unchecked (for instance ``"203.0.113.7"``).
    1. ``port`` (int): the external UDP port.
    """

@type_check_only
class FrameSendResult(tuple[int, int, int, int, int | None]):
    """Result of ``VideoSendPipeline.send_video_frame``, a plain 5-tuple::

        packets, octets, transport_sequence, timestamp, last_sequence = result

    0. ``packets`` (int): packets sent for this frame.
    1. ``octets`` (int): bytes put on the wire, sealed packets included
       (header, header extension, payload, 16-byte tag, 4-byte nonce).
    2. ``transport_sequence`` (int): the pipeline-wide transport sequence
       number (0 to 65535) written into the frame's last packet.
    3. ``timestamp`` (int): the RTP timestamp every packet of this frame
       carries (what ``current_timestamp`` returned before the call).
    4. ``last_sequence`` (int or None): the RTP sequence number of the
       frame's last packet, ``None`` when the frame made no packet.
    """

@type_check_only
class RtxPacketResult(tuple[bool, int, int, int]):
    """Result of ``VideoSendPipeline.send_video_rtx_packet``, a plain 4-tuple.

    0. ``sent`` (bool): ``False`` when the stream has no RTX or the sequence
       number is not (or no longer) in its history; nothing was sent then.
    1. ``rtx_ssrc`` (int): the RTX stream's SSRC, 0 when nothing was sent.
    2. ``rtx_sequence`` (int): the RTX packet's own sequence number (the
       first RTX packet of a stream carries 1), 0 when nothing was sent.
    3. ``transport_sequence`` (int): the transport sequence number written
       into the RTX packet, or the current one when nothing was sent.
    """

@type_check_only
class NackResult(tuple[int, int, int, int, int]):
    """Result of ``VideoSendPipeline.send_video_rtx_for_nack``, a plain 5-tuple.

    0. ``packets`` (int): RTX packets built and sent.
    1. ``media_ssrc`` (int): the media SSRC read from the NACK body (0 when
       the body is shorter than 8 bytes).
    2. ``rtx_ssrc`` (int): SSRC of the last RTX packet, 0 when none.
    3. ``rtx_sequence`` (int): RTX sequence number of the last RTX packet,
       0 when none.
    4. ``transport_sequence`` (int): the pipeline's transport sequence number
       after building.
    """

@type_check_only
class SentPacketRecord(tuple[int, int, int]):
    """One entry of ``VideoSendPipeline.take_send_log()``, a plain 3-tuple::

        transport_sequence, send_time_us, size = record

    0. ``transport_sequence`` (int): the packet's transport-wide sequence
       number, 0 to 65535 (header extension element 5).
    1. ``send_time_us`` (int): when the send call that handed the packet to
       the system returned, in microseconds on the monotonic clock of
       ``time.monotonic()`` (comparable with ``int(time.monotonic() * 1e6)``).
       The packets of one burst share it.
    2. ``size`` (int): the sealed datagram's length in bytes (the UDP
       payload: header, extension block, payload, tag and nonce).
    """

@type_check_only
class TransportStats(TypedDict):
    """``NativeUDPTransport.stats()``: fifteen counters, all ``int``, never reset.

    Counts are of datagrams unless the name says octets (bytes).
    """

    packets_received: int
    """Datagrams the reader classified (not those taken by ``discover_ip``)."""
    rtp_packets_received: int
    """Datagrams classified as RTP (version 2, second byte outside 194..223)."""
    rtcp_packets_received: int
    """Datagrams classified as RTCP (version 2, second byte 194..223)."""
    control_packets_received: int
    """Ping replies and IP discovery packets seen by the reader."""
    invalid_packets_received: int
    """Datagrams under 8 bytes or not RTP version 2, plus receive errors."""
    packets_sent: int
    """Datagrams sent by ``send_packet`` and ``send_packets`` only: pings,
    discovery requests and the video pipeline's sends on ``fileno()`` are
    not counted."""
    octets_sent: int
    """Bytes of the datagrams counted in ``packets_sent``."""
    callbacks_called: int
    """Listener calls that returned: one per datagram for ``add_listener``,
    one per tuple for ``add_batch_listener``."""
    callback_errors: int
    """Listener calls that raised (the exception is printed to stderr)."""
    dispatch_batches_queued: int
    """Batches the reader handed to the dispatcher."""
    dispatch_packets_queued: int
    """RTP and RTCP datagrams in those batches."""
    dispatch_batches_dispatched: int
    """Batches the dispatcher finished delivering."""
    dispatch_packets_dispatched: int
    """Datagrams in those batches, whether or not a listener took them."""
    dispatch_queue_pending: int
    """Batches waiting for the dispatcher now."""
    dispatch_queue_max_pending: int
    """The highest ``dispatch_queue_pending`` seen; never lowered."""

@type_check_only
class CaptureStats(TypedDict):
    """``DesktopFrameSource.stats()``: counts as ``int``, times as ``float``
    milliseconds. Cumulative for the life of the source."""

    framesReadTotal: int
    """Frames handed out by ``read`` and ``write_to_handle``."""
    framesCapturedTotal: int
    """Captures that changed the frame (new image or pointer change)."""
    framesCopiedTotal: int
    """New desktop images copied."""
    framesReusedTotal: int
    """Frames handed out again because nothing changed."""
    pointerUpdatesTotal: int
    """Pointer position or shape changes taken in."""
    captureAttemptsTotal: int
    """Calls into the capture backend."""
    captureTimeoutsTotal: int
    """Backend calls that found no update in time."""
    captureCallMeanMs: float
    """Mean time of a backend call, milliseconds."""
    captureCallMaxMs: float
    """Longest backend call, milliseconds."""
    nv12ConversionCount: int
    """BGRA to NV12 conversions (an unchanged frame is not converted again)."""
    nv12ConversionMeanMs: float
    """Mean conversion time, milliseconds."""
    nv12ConversionMaxMs: float
    """Longest conversion, milliseconds."""
    frameIntervalsCount: int
    """Intervals between the frames handed out in about the last second."""
    frameIntervalMeanMs: float
    """Mean of those intervals, milliseconds (0.0 with none)."""
    frameIntervalStdevMs: float
    """Population standard deviation of those intervals, milliseconds."""

@type_check_only
class PipeStats(TypedDict):
    """``DesktopFrameSource.pipe_stats()`` (cumulative over every
    ``write_to_handle`` call) and the result of one ``write_to_handle`` call
    (that call only): counts as ``int``, times as ``float`` milliseconds."""

    readCount: int
    """Frames produced for writing (empty ones after ``close`` included)."""
    readEmptyCount: int
    """Empty frames produced because the source was closed."""
    readTotalMs: float
    """Time spent producing frames (pacing wait included), milliseconds."""
    readMaxMs: float
    """Longest frame production, milliseconds."""
    writeCount: int
    """Frames written completely."""
    writeTotalMs: float
    """Time spent writing, milliseconds."""
    writeMaxMs: float
    """Longest write of one frame, milliseconds."""
    bytesWritten: int
    """Bytes written."""

@type_check_only
class NativeFault(BaseException):
    """Raised when the module's native code fails (a broken internal
    invariant, a lock left unusable by an earlier failure, an impossible
    conversion such as a timeout of 2**64 seconds or more).

    It derives from ``BaseException``, like ``SystemExit``, so that
    ``except Exception`` does not swallow it and it normally ends the
    program. It is not an attribute of the module (it is created on first
    use): ``_quillon.NativeFault`` raises ``AttributeError``. To recognise
    it, catch ``BaseException`` and test ``type(error).__name__ ==
    "NativeFault"``. A fault on a background thread is written to stderr
    and ends only that thread.
    """

# --- transport encryption -----------------------------------------------------

@final
class TransportCrypto:
    """AEAD protection of RTP and RTCP for one media key.

    Sealed packet layout: the header in the clear (authenticated), the
    ciphertext of the payload, a 16-byte tag, and a 4-byte nonce suffix
    (little-endian counter). Seal one packet per nonce: the counter belongs
    to this object, not to the key. Two objects made with the same key both
    start at the same counter value and would reuse nonces, so make one
    object per key and use it for every sender of the process (audio,
    RTCP and the ``VideoSendPipeline`` sends), from any thread.
    """

    def __new__(cls, mode: str, key: bytes) -> TransportCrypto:
        """Make a cipher for one key.

        Args:
            mode: ``"aead_aes256_gcm_rtpsize"`` (AES-256-GCM, 12-byte nonce)
                or ``"aead_xchacha20_poly1305_rtpsize"`` (XChaCha20-Poly1305,
                24-byte nonce); compared exactly, case-sensitive.
            key: the 32-byte media key.

        Raises:
            ValueError: "Unsupported transport encryption mode: <mode>".
            RuntimeError: "invalid key length N, expected 32".
            TypeError: ``key`` is not ``bytes``, ``mode`` not ``str``.
        """

    def encrypt_rtp(self, header: bytes, payload: bytes) -> bytes:
        """Seal one RTP packet: ``header + ciphertext + tag(16) + nonce(4)``.

        The split decides what the receiver can open: ``header`` is the
        cleartext part and must be exactly the 12-byte fixed header, the
        CSRCs and, when the X bit is set, the 4-byte extension header
        (profile and length); ``payload`` is the rest, the extension body
        first, then the media. Putting the extension body inside ``header``
        gives a packet that ``decrypt_rtp_packets`` drops.

        Args:
            header: the cleartext, authenticated part (any length).
            payload: the part to encrypt (may be empty).

        Returns:
            The sealed packet, ``len(header) + len(payload) + 20`` bytes.

        Raises:
            RuntimeError: "transport encryption failed" or "Transport crypto
                lock poisoned".
        """

    def encrypt_rtcp(self, header: bytes, payload: bytes) -> bytes:
        """Seal one RTCP packet, exactly as ``encrypt_rtp`` does.

        Args:
            header: the cleartext part; the receiver must open with
                ``decrypt_rtcp_packets(packet, len(header))``, so use the
                8-byte RTCP header (first word and sender SSRC).
            payload: the rest of the compound packet, encrypted.

        Returns:
            The sealed packet, ``len(header) + len(payload) + 20`` bytes.

        Raises:
            RuntimeError: as ``encrypt_rtp``.
        """

    def decrypt_rtcp_packets(self, packet: bytes, header_len: SupportsIndex) -> tuple[RtcpSubpacket, ...]:
        """Open one sealed RTCP compound packet and split it into sub-packets.

        Args:
            packet: the datagram as received.
            header_len: bytes of cleartext at the front, as the sender split
                it (8 for the usual RTCP header); must match the sender or
                the packet does not open. 0 to 2**64 - 1.

        Returns:
            At least one ``RtcpSubpacket``; the walk after the first stops
            silently at the first sub-packet that does not parse. A
            sub-packet with its P bit set has its padding taken off its body
            (a first one whose padding count is impossible keeps its body
            whole; a later one ends the walk).

        Raises:
            ValueError: "RTCP packet is too short for the requested header
                length" (``header_len`` below 1, or below 8 once opened, or
                the packet under ``header_len + 4`` bytes), "RTCP packet
                length is shorter than the protected header", "RTCP payload
                is shorter than the compound packet length".
            RuntimeError: "transport decryption failed" (wrong key, wrong
                split, tampered packet) or "Transport crypto lock poisoned".
        """

    def decrypt_rtp_packets(self, packets: Iterable[bytes]) -> DecryptedRtpBatch:
        """Open a batch of sealed RTP packets, for instance the tuple a batch
        listener receives.

        Packets that do not open are counted, never raised. The extension
        body comes back apart from the payload, which starts at the media.

        Args:
            packets: any iterable of ``bytes``, walked once.

        Returns:
            ``(dropped, packets)``; see ``DecryptedRtpBatch`` and
            ``DecryptedRtpPacket``.

        Raises:
            TypeError: an item is not ``bytes`` (nothing is opened then).
            RuntimeError: "Transport crypto lock poisoned".
        """

# --- video payload formats ------------------------------------------------------

def strip_h264_filler_nalus(frame: bytes) -> bytes:
    """Remove filler-data NAL units (type 12) from an Annex B H.264 frame.

    Args:
        frame: an Annex B access unit.

    Returns:
        The frame without its filler units; the very same object when it
        has none.
    """

@final
class H264Depacketizer:
    """Rebuilds H.264 frames from the RTP payloads of one stream: single NAL
    units, STAP-A and FU-A. Frames come back in Annex B form, each NAL unit
    behind a 4-byte start code.

    Expectations on the input (all depacketizers): payloads of one stream,
    in sequence order, each pushed once. Any sequence number other than the
    previous one plus 1 inside a frame (a gap, a reordered packet or a
    duplicate) drops the whole frame silently; the next timestamp starts a
    new frame. A marker packet pushed again after its frame was returned
    starts and ends a new frame, so a replayed single-packet frame is
    returned twice. Put a reorder buffer in front (``quillon.rtp`` has
    one) to remove duplicates and restore order, and ask for a key frame
    when frames go missing.
    """

    def __new__(cls) -> H264Depacketizer: ...
    def push_packet(
        self, payload: bytes, marker: bool, sequence: SupportsIndex, timestamp: SupportsIndex
    ) -> bytes | None:
        """Take the next RTP payload of the stream.

        Args:
            payload: the RTP payload as ``decrypt_rtp_packets`` returns it
                (header extension and padding already removed).
            marker: the RTP marker bit (``True``/``False`` only).
            sequence: the RTP sequence number, 0 to 65535.
            timestamp: the RTP timestamp, 0 to 2**32 - 1; a new value starts
                a new frame and drops an unfinished one.

        Returns:
            A whole frame when this packet completed one, else ``None``
            (also while a frame with a missing packet is being dropped, and
            for a frame past 64 MiB).

        Raises:
            ValueError: "Invalid media payload" (malformed or empty payload)
                or "Unsupported codec" (a packet type not handled, such as
                STAP-B or MTAP). The stream goes on with the next packet.
        """

@final
class H265Depacketizer:
    """Rebuilds H.265 frames from single NAL unit, aggregation (AP) and
    fragmentation unit (FU) payloads of one stream, as Annex B with 4-byte
    start codes. Order, gap and duplicate rules as ``H264Depacketizer``."""

    def __new__(cls) -> H265Depacketizer: ...
    def push_packet(
        self, payload: bytes, marker: bool, sequence: SupportsIndex, timestamp: SupportsIndex
    ) -> bytes | None:
        """Take the next RTP payload of the stream; see
        ``H264Depacketizer.push_packet`` for the arguments and results.

        Raises:
            ValueError: "Invalid media payload" or "Unsupported codec"
                (PACI and other types not handled).
        """

@final
class VP8Depacketizer:
    """Rebuilds VP8 frames from payloads with any form of the VP8 payload
    descriptor; returns the frame data without descriptors. A frame starts
    at a packet with the S bit. Order, gap and duplicate rules as
    ``H264Depacketizer``."""

    def __new__(cls) -> VP8Depacketizer: ...
    def push_packet(
        self, payload: bytes, marker: bool, sequence: SupportsIndex, timestamp: SupportsIndex
    ) -> bytes | None:
        """Take the next RTP payload of the stream; see
        ``H264Depacketizer.push_packet`` for the arguments and results.

        Raises:
            ValueError: "Invalid media payload" (a descriptor that does not
                fit the payload); raised before the packet's sequence
                number is recorded.
        """

@final
class VP9Depacketizer:
    """Rebuilds VP9 frames from payloads with the full VP9 payload
    descriptor (flexible and non-flexible modes, scalability structure).
    A frame ends at the marker or at the E bit, so each spatial layer frame
    comes back on its own. Order, gap and duplicate rules as
    ``H264Depacketizer``."""

    def __new__(cls) -> VP9Depacketizer: ...
    def push_packet(
        self, payload: bytes, marker: bool, sequence: SupportsIndex, timestamp: SupportsIndex
    ) -> bytes | None:
        """Take the next RTP payload of the stream; see
        ``H264Depacketizer.push_packet`` for the arguments and results.

        Raises:
            ValueError: "Invalid media payload".
        """

@final
class AV1Depacketizer:
    """Rebuilds AV1 temporal units from payloads with the aggregation header
    (whole OBU elements and fragments). Each OBU comes back with its
    ``obu_size`` field except the last of the temporal unit. Order, gap and
    duplicate rules as ``H264Depacketizer``."""

    def __new__(cls) -> AV1Depacketizer: ...
    def push_packet(
        self, payload: bytes, marker: bool, sequence: SupportsIndex, timestamp: SupportsIndex
    ) -> bytes | None:
        """Take the next RTP payload of the stream; see
        ``H264Depacketizer.push_packet`` for the arguments and results.

        Raises:
            ValueError: "Invalid media payload" (empty payload, bad element
                lengths, an OBU size that disagrees with its element, a
                marker packet that says the OBU continues).
        """

# --- video send pipeline ----------------------------------------------------------

@final
class VideoSendPipeline:
    """The outgoing video streams of one media connection and their sends.

    Every packet gets the 12-byte RTP header plus a one-byte-form (0xBEDE)
    header extension block (44 bytes with the default texts): elements 2
    (3 zero bytes), 3 (absolute send time, 6.18 fixed point seconds), 4,
    5 (the pipeline-wide transport sequence number, big-endian), 6, 7 (1
    for "screen", else 0), 8, 10 (the stream type text) and 11 (the ``rid``;
    12 in RTX packets). The block is sealed inside the payload; the
    receiver sees it as ``extension_body``/``elements`` and the media
    payload after it. RTP payloads are at most 1200 bytes, so a sealed video
    packet is at most 1280 bytes.

    Sends use the socket descriptor of a ``NativeUDPTransport``
    (``fileno()``) directly: they do not appear in that transport's
    ``stats()``. Any connected UDP socket's descriptor works as ``fd``.
    Sends of one pipeline never interleave: a second send waits for the
    first, pacing included.

    The absolute send time (element 3) is read from the wall clock as each
    burst leaves, after its pacing wait and right before it is sealed, so
    the packets of a paced frame carry times as far apart as their bursts.
    Every packet that leaves (media and RTX) is also logged for congestion
    control: see ``take_send_log``.
    """

    def __new__(cls) -> VideoSendPipeline: ...
    def configure_stream(
        self,
        codec: str,
        media_ssrc: SupportsIndex,
        payload_type: SupportsIndex,
        rtx_payload_type: SupportsIndex | None,
        rtx_ssrc: SupportsIndex,
        rid: str,
    ) -> None:
        """Create a stream, or update the RTX settings and ``rid`` of an
        existing one.

        Reconfiguring a stream with the same codec and payload type keeps
        its numbering (and its history while RTX stays on); another codec or
        payload type replaces it with fresh random numbering.

        Args:
            codec: "H264", "H265", "VP8", "VP9" or "AV1", any letter case.
            media_ssrc: the stream's SSRC, 0 to 2**32 - 1.
            payload_type: 0 to 127.
            rtx_payload_type: payload type of the RTX stream, 0 to 127, or
                ``None`` for no RTX.
            rtx_ssrc: SSRC of the RTX stream; 0 for no RTX. RTX (and the
                retransmission history) is on only when both
                ``rtx_payload_type`` is not ``None`` and ``rtx_ssrc`` is
                not 0; turning it off empties the history.
            rid: the stream id text written into every packet's header
                extension (ASCII, at most 16 bytes kept; empty gives "100").

        Raises:
            ValueError: "Unsupported video codec: <codec>", "payload_type
                must be in range 0..=127", "rtx_payload_type must be in
                range 0..=127".
            OverflowError: an SSRC or payload type outside its integer range.
        """

    def retain_streams(self, media_ssrcs: Sequence[SupportsIndex]) -> None:
        """Remove every stream whose SSRC is not listed (an empty sequence
        removes all). The transport sequence number is kept.

        Args:
            media_ssrcs: a sequence (not a ``str``) of SSRCs; unknown ones
                are ignored.
        """

    def clear(self) -> None:
        """Remove all streams and draw a new random transport sequence number."""

    def has_stream(self, media_ssrc: SupportsIndex) -> bool:
        """Whether a stream with this SSRC is configured."""

    def current_timestamp(self, media_ssrc: SupportsIndex) -> int:
        """The RTP timestamp (90 kHz) the stream's next frame will carry.

        Raises:
            ValueError: "Unknown video stream SSRC: <ssrc>".
        """

    def send_video_frame(
        self,
        crypto: TransportCrypto,
        fd: SupportsIndex,
        media_ssrc: SupportsIndex,
        frame: bytes,
        metadata_frame: bytes | None,
        frame_time_ms: _Real,
        media_stream_type: str,
        burst_size: SupportsIndex,
        burst_interval: _Real,
    ) -> FrameSendResult:
        """Packetize one encoded frame, seal each packet and send it.

        Every packet carries the stream's current timestamp; sequence
        numbers go up by one per packet; the marker is on the last packet.
        With RTX on, each packet is kept in the stream's history (the last
        16384 packets) for ``send_video_rtx_packet`` and
        ``send_video_rtx_for_nack``. Numbering, transport sequence and
        history change before the first packet leaves and stay changed if
        a later step fails.

        Args:
            crypto: seals the packets; share it with every other sender of
                the key (its nonce counter is per object).
            fd: the socket descriptor to send on, ``NativeUDPTransport.fileno()``
                (or any connected UDP socket's descriptor). UDP sockets get
                segmented runs where the platform has them (falling back to
                one datagram per packet where the path refuses them); other
                datagram sockets get one datagram per packet; anything else
                is refused, once per call, before anything is sealed.
            media_ssrc: a stream made by ``configure_stream``.
            frame: one encoded frame: an Annex B access unit for H.264 and
                H.265, a VP8 or VP9 frame, an AV1 temporal unit (OBUs with
                or without ``obu_size``; temporal delimiters, tile lists and
                padding are dropped).
            metadata_frame: VP9 only: the frame whose uncompressed header
                gives the key frame size for the scalability structure
                (``None`` uses ``frame``); ignored by other codecs.
            frame_time_ms: this frame's duration in milliseconds; after the
                frame the stream's timestamp advances by
                ``frame_time_ms * 90`` ticks (fractions carried over).
                Use ``1000 / fps``. NaN, infinite, 0 or negative: no advance.
            media_stream_type: free text copied into the header extension
                (ASCII, at most 16 bytes; empty gives "video"); exactly
                "screen" also sets element 7 to 1.
            burst_size: packets per burst; 0 turns pacing off.
            burst_interval: SECONDS between burst starts (not milliseconds:
                5 means five seconds per burst); burst k leaves no earlier
                than ``k * burst_interval`` after the call started. 0,
                negative or NaN turns pacing off. The call (and the
                pipeline's other sends) waits for the whole schedule.

        Returns:
            ``(packets, octets, transport_sequence, timestamp,
            last_sequence)``; see ``FrameSendResult``.

        Raises:
            ValueError: "Unknown video stream SSRC: <ssrc>", "Media frame is
                empty", "Invalid media payload", "Payload is larger than
                the configured MTU", "burst_interval is too large: the
                bursts would span more than 2^62 nanoseconds" (only when this
                send's bursts would; a frame that fits in one burst is never
                refused; raised before anything changes).
            OSError: "fd is not a datagram socket" or "Bad file descriptor"
                (a value that is no descriptor) before anything is sent; or
                the send failed (network error, a send buffer full for
                50 ms): earlier packets were sent and the numbering stays
                advanced.
            RuntimeError: "transport encryption failed", "Transport crypto
                lock poisoned".
        """

    def send_video_rtx_packet(
        self,
        crypto: TransportCrypto,
        fd: SupportsIndex,
        media_ssrc: SupportsIndex,
        sequence: SupportsIndex,
        media_stream_type: str,
    ) -> RtxPacketResult:
        """Resend one packet of the stream's history on its RTX stream.

        The RTX packet (RFC 4588) has the RTX payload type and SSRC, its own
        sequence number, the original timestamp and marker, and a payload of
        the original sequence number (2 bytes, big-endian) followed by the
        original payload. To unwrap it: ``osn = int.from_bytes(payload[:2],
        "big")`` and ``payload[2:]`` is the original payload.

        Args:
            crypto: as ``send_video_frame``.
            fd: as ``send_video_frame``.
            media_ssrc: the media stream (not the RTX SSRC).
            sequence: the media sequence number to resend, 0 to 65535.
            media_stream_type: as ``send_video_frame``.

        Returns:
            ``(sent, rtx_ssrc, rtx_sequence, transport_sequence)``; see
            ``RtxPacketResult``. A packet not in the history is not an error.

        Raises:
            ValueError: "Unknown video stream SSRC: <ssrc>".
            OSError, RuntimeError: as ``send_video_frame``.
        """

    def send_video_rtx_for_nack(
        self,
        crypto: TransportCrypto,
        fd: SupportsIndex,
        payload: bytes,
        media_stream_type: str,
        burst_size: SupportsIndex,
        burst_interval: _Real,
    ) -> NackResult:
        """Answer a generic NACK: resend on the RTX stream every packet it
        names that is still in the history, each at most once per call
        however often the body names it.

        Args:
            crypto: as ``send_video_frame``.
            fd: as ``send_video_frame``.
            payload: the NACK body: the media SSRC (4 bytes, big-endian),
                then entries of PID (2 bytes, a lost sequence number) and
                BLP (2 bytes; bit i set means PID + 1 + i is lost too).
                This is exactly the ``body`` that
                ``decrypt_rtcp_packets(packet, 8)`` returns for a
                sub-packet of type 205 with count 1. 1 to 3 trailing bytes
                are ignored. A body under 8 bytes, an unknown media SSRC or
                numbers no longer in the history send nothing and raise
                nothing.
            media_stream_type: as ``send_video_frame``.
            burst_size: as ``send_video_frame``.
            burst_interval: as ``send_video_frame``, in seconds.

        Returns:
            ``(packets, media_ssrc, rtx_ssrc, rtx_sequence,
            transport_sequence)``; see ``NackResult``.

        Raises:
            ValueError: the ``burst_interval`` refusal of
                ``send_video_frame``.
            OSError, RuntimeError: as ``send_video_frame``.
        """

    def take_send_log(self) -> tuple[SentPacketRecord, ...]:
        """The packets sent since the last call, media and RTX alike, in the
        order they went on the wire (oldest first); the log is then empty.

        The log holds the latest 8192 packets: older ones not taken in time
        are dropped and counted in ``send_log_dropped()``. A packet the
        system did not take (a failed send) is not logged. ``clear()``
        empties the log. Never waits for a send under way, paced or not.

        Returns:
            ``(transport_sequence, send_time_us, size)`` per packet; see
            ``SentPacketRecord``.
        """

    def send_log_dropped(self) -> int:
        """How many logged packets gave way to newer ones before
        ``take_send_log`` took them, since the pipeline was made."""

# --- receive pipeline ----------------------------------------------------------------

@type_check_only
class ReceivedFrame(tuple[int, int, bytes, bool, int]):
    """A frame handed out by ``VideoReceivePipeline``, a plain 5-tuple
    ``(media_ssrc, timestamp, data, key, dropped_before)``: the stream, the
    frame's RTP timestamp, its bytes as the codec's depacketizer gives them,
    whether it is a key frame, and how many frames were rebuilt but not
    handed out (undecodable) since the stream's previous frame."""

@type_check_only
class FeedbackRequest(tuple[int, tuple[int, ...], bool, bytes]):
    """What a stream asks its sender for now, a plain 4-tuple
    ``(media_ssrc, nacked, pli, rtcp)``: the 16-bit sequence numbers to NACK
    (in order; may be empty), whether a PLI is due, and both as one compound
    RTCP packet, unsealed (the NACK, then the PLI, from the stream's
    ``sender_ssrc``), as ``quillon.video.VideoReceiver.feedback`` writes it. Each number comes once
    when found missing and again at most once per round trip while it is
    waited for; a PLI at most once per round trip, and while one is
    unanswered, again only after a round trip plus the hold."""

@type_check_only
class ReceiveResult(tuple[tuple[ReceivedFrame, ...], tuple[FeedbackRequest, ...]]):
    """``(frames, feedback)``: the frames due, in order per stream, and the
    requests due, one per stream that has one, streams in registration
    order."""

@type_check_only
class SealedReceiveResult(tuple[int, tuple[ReceivedFrame, ...], tuple[FeedbackRequest, ...]]):
    """``(dropped, frames, feedback)``: as ``ReceiveResult``, after the
    number of datagrams that did not open (not RTP, failed authentication)."""

@type_check_only
class ReceiveStreamStats(TypedDict):
    frames_handed_out: int
    frames_dropped: int
    key_frames: int
    payload_errors: int
    rtx_errors: int
    plis_sent: int
    gaps_given_up: int
    packets_given_up: int
    received: int
    recovered: int
    duplicated: int
    late: int
    discarded: int
    jitter: float
    waiting_for_key_frame: bool

@final
class VideoReceivePipeline:
    """Received video streams from RTP packets to decodable frames, with
    the NACKs and PLIs they need: the native form of
    ``quillon.video.VideoReceiver`` (same frames, same NACKed numbers, same
    PLI times for the same packets and times), for any number of streams.

    Per stream it puts packets back in order (stray numbers on probation,
    restarts followed), unwraps RTX, waits for a missing packet a hold of
    1.5 round trips + 4 x jitter + 10 ms (20 to 500 ms) and then gives it
    up, depacketizes with the codec's depacketizer and hands out only
    frames that decode: after a loss, nothing until a key frame that starts
    cleanly. Times are integer microseconds of one monotonic clock. Safe to
    call from several threads (one lock; the interpreter lock is let go
    while the pipeline works)."""

    def __init__(self) -> None: ...
    def add_stream(
        self,
        media_ssrc: int,
        codec: str,
        rtx_ssrc: int | None,
        rtx_payload_type: int | None,
        sender_ssrc: int,
        rtt_ms: _Real | None,
        capacity: int,
    ) -> None:
        """Registers a video stream: ``codec`` is "H264", "H265", "VP8",
        "VP9" or "AV1"; packets on ``rtx_ssrc`` (of ``rtx_payload_type``
        when given) are RFC 4588 retransmissions; ``sender_ssrc`` is this
        side's RTCP SSRC in the feedback; ``rtt_ms`` None uses
        100 ms until ``set_rtt_ms``; ``capacity`` (16 to 16384, 1024 as
        ``quillon`` uses) bounds the numbers held.

        Raises:
            ValueError: unknown codec, SSRC already registered (as media or
                RTX), RTX SSRC equal to the media SSRC, capacity or payload
                type out of range.
        """
    def remove_stream(self, media_ssrc: int) -> None:
        """Forgets a stream. Raises ValueError for an unknown SSRC."""
    def reset_stream(self, media_ssrc: int) -> None:
        """Forgets a stream's numbering (its sender restarted): what was held
        goes out with the next poll, and the next packet starts it again.
        Raises ValueError for an unknown SSRC."""
    def set_rtt_ms(self, media_ssrc: int, rtt_ms: _Real | None) -> None:
        """Sets the round-trip time a stream's hold and NACK and PLI pacing
        use (None: 100 ms). Raises ValueError for an unknown SSRC."""
    def push(self, packets: Sequence[DecryptedRtpPacket], arrivals_us: Sequence[int]) -> ReceiveResult:
        """Takes opened packets (``TransportCrypto.decrypt_rtp_packets``
        results), packet i arrived at ``arrivals_us[i]``; packets of other
        SSRCs are left alone. Then polls at the latest arrival (nothing for
        no packets).

        Raises:
            ValueError: not one arrival time per packet.
            TypeError: an item that is not such a tuple.
        """
    def push_sealed(
        self, crypto: TransportCrypto, datagrams: Sequence[bytes], arrivals_us: Sequence[int]
    ) -> SealedReceiveResult:
        """As ``push``, for sealed RTP datagrams as received, opened with
        ``crypto`` (one lock for all). Raises ValueError for not one arrival
        time per datagram."""
    def poll(self, now_us: int) -> ReceiveResult:
        """What is due at ``now_us`` without a new packet: gaps given up,
        the start hold over, NACKs and PLIs to repeat. Call it at
        ``next_deadline_us()``."""
    def next_deadline_us(self) -> int | None:
        """The earliest time (rounded up to the microsecond) at which
        ``poll`` has something to do; None when nothing waits."""
    def stats(self, media_ssrc: int) -> ReceiveStreamStats:
        """A stream's counters (those of ``quillon.video.VideoReceiver`` and
        of its ``ReorderBuffer``). Raises ValueError for an unknown SSRC."""

# --- PCM audio ---------------------------------------------------------------------

def pcm16_add(left: bytes, right: bytes) -> bytes:
    """Add two fragments of signed 16-bit little-endian samples, saturating
    at -32768 and 32767. Channels are not looked at.

    Returns:
        A new ``bytes`` of the same length.

    Raises:
        ValueError: "Not a whole number of 16-bit PCM frames" (an odd
            length), "PCM fragments must have the same length".
    """

def pcm16_mul(data: bytes, factor: _Real) -> bytes:
    """Scale signed 16-bit little-endian samples by ``factor``, rounding half
    away from zero and saturating; a NaN factor gives silence.

    Returns:
        A new ``bytes`` of the same length.

    Raises:
        ValueError: "Not a whole number of 16-bit PCM frames".
    """

def pcm16_mix(chunks: list[_Chunk]) -> bytes:
    """Sum any number of fragments of signed 16-bit little-endian samples,
    saturating once at the end (not after each addition). Shorter chunks
    count as padded with silence at their end.

    Args:
        chunks: a ``list`` (not a tuple) of ``bytes``, ``bytearray`` or
            sequences of ints 0 to 255; a ``str`` item is refused.

    Returns:
        A new ``bytes`` as long as the longest chunk; empty for an empty list.

    Raises:
        ValueError: "Not a whole number of 16-bit PCM frames" (any chunk of
            odd length; checked before any arithmetic).
    """

def pcm16_time_stretch(data: bytes, sample_rate: SupportsIndex, change: SupportsIndex) -> tuple[bytes, float]:
    """Shorten or lengthen mono signed 16-bit little-endian speech by one
    pitch period (WSOLA): the lag from 2.5 ms up to ``|change|`` samples (at
    most 20 ms) whose 10 ms best match the fragment's first 10 ms by
    normalised cross-correlation is taken out (``change`` < 0) or played
    twice (``change`` > 0), joined by a 10 ms cross-fade. The fragment's
    last samples are kept as they are; shortening starts on its first.

    Deterministic to the bit: exact integer sums, one double expression per
    score, the cross-fade rounded half away from zero. Silence stays silence
    and moves by all ``change`` allows. Releases the interpreter lock for the
    search.

    Args:
        data: at least 10 ms plus ``min(|change|, 20 ms)`` of samples.
        sample_rate: 8000 to 192000 Hz.
        change: samples, at least 2.5 ms of them either way.

    Returns:
        ``(pcm, similarity)``: the new fragment (``len(data)`` plus or minus
        twice the lag) and the match's score, -1 to 1 (1 for silence against
        silence); a caller may keep the input where it is low.

    Raises:
        ValueError: "Not a whole number of 16-bit PCM frames", a sample rate
            or change out of range, a fragment too short.
        OverflowError: ``sample_rate`` outside 0..2**32-1, ``change``
            outside the 32-bit signed range.
    """

# --- desktop capture -----------------------------------------------------------------

@final
class DesktopFrameSource:
    """One desktop output captured with the pointer drawn in, at most ``fps``
    frames a second, as BGRA (the default) or NV12 (BT.601, limited range).

    On Linux it reads an X server (``DISPLAY``) through xcb with MIT-SHM;
    on Windows it uses desktop duplication. A static screen repeats the
    last frame at almost no cost. Frames are raw pixels, whole frames back
    to back, no header.

    One lock guards the source while a frame is produced and, in
    ``write_to_handle``, while it is written. ``set_pixel_format``, the
    attributes and the copy in ``read`` wait for it; ``close`` and ``stats``
    do not. Do not read attributes from the thread that drains
    ``write_to_handle``'s pipe: read ``frame_size`` before streaming starts.
    Without MIT-SHM (or where the X server cannot attach the client's shared
    memory) images come as plain X replies, which costs more processor time.
    """

    def __new__(cls, output_index: SupportsIndex, fps: SupportsIndex) -> DesktopFrameSource:
        """Open one output.

        Args:
            output_index: which output, 0 for the first (X11: in the order
                RandR lists the monitors), 0 to 2**32 - 1.
            fps: the most frames per second to produce; 0 counts as 1.

        Opening does not hold the interpreter lock, so other Python threads
        run while the X server (or desktop duplication) answers.

        Raises:
            RuntimeError: the output cannot be opened (no display, index out
                of range, an X library missing, a screen wider or taller
                than 32767 pixels); the message names the step.
        """

    def set_pixel_format(self, pixel_format: str) -> None:
        """Choose "bgra" or "nv12" (any letter case) from the next frame on;
        ``frame_size`` and ``pixel_format`` change at once.

        Raises:
            ValueError: "pixel_format must be 'bgra' or 'nv12'", "NV12
                desktop capture requires even output dimensions".
        """

    def read(self, _size: SupportsIndex) -> bytes:
        """Wait for the next frame time, capture and return one whole frame of
        ``frame_size`` bytes (BGRA: rows of ``width * 4`` bytes, top first;
        NV12: the luma plane, then the interleaved U/V plane), in the
        pixel format in force when it is copied. The first read waits until
        an image exists, at most 10 seconds.

        Args:
            _size: required and ignored (the signature of a file's ``read``);
                pass ``preferred_read_size``.

        Returns:
            The frame, or ``b""`` once the source is closed.

        Raises:
            RuntimeError: a capture or conversion failure, or "Desktop capture
                received no image within 10 seconds".
        """

    def write_to_handle(self, handle: SupportsIndex) -> PipeStats:
        """Stream frames into a file descriptor (Windows: a handle open for
        synchronous writing), whole frames back to back, at the source's
        rate, until ``close()`` is called or the pipe's reader goes away
        (no SIGPIPE is raised; the call returns normally). Runs without the
        interpreter lock; call it on a thread of its own. ``close()`` does
        not wait for the frame being written: the writer finishes that frame
        and returns at its next turn. On the main thread, signal handlers
        run while it streams (Ctrl+C works); if one raises, the call ends
        with that exception and the frame in flight may be cut short.

        Args:
            handle: the descriptor or handle value to write to.

        Returns:
            This call's statistics; see ``PipeStats``.

        Raises:
            OSError: a write failed for another reason than a reader gone
                (a descriptor not open or not writable, no space, ...), with
                the system's text; the pipe statistics keep what was written.
            RuntimeError: a capture or conversion failure.
        """

    def pipe_stats(self) -> PipeStats:
        """Statistics of all ``write_to_handle`` calls so far."""

    def stats(self) -> CaptureStats:
        """Capture statistics. Never waits for a capture in progress: while
        one runs it returns the figures as of the last frame."""

    def close(self) -> None:
        """Stop at once, without waiting for a frame being written: every
        later ``read`` returns ``b""`` and a running ``write_to_handle``
        returns after the frame it is writing. The attributes and statistics
        keep working. Idempotent."""

    @property
    def width(self) -> int:
        """Output width in pixels."""

    @property
    def height(self) -> int:
        """Output height in pixels."""

    @property
    def frame_size(self) -> int:
        """Bytes per frame: ``width * height * 4`` for BGRA,
        ``width * height * 3 // 2`` for NV12."""

    @property
    def pixel_format(self) -> str:
        """"bgra" or "nv12"."""

    @property
    def preferred_read_size(self) -> int:
        """Same as ``frame_size``."""

# --- UDP transport ---------------------------------------------------------------------

@final
class NativeUDPTransport:
    """One non-blocking UDP socket (IPv4, bound to an ephemeral port on all
    interfaces) for one media connection.

    Receiving runs on two threads started by the first listener or ping:
    a reader ("quillon-udp-transport") that sorts datagrams into RTP, RTCP,
    control and invalid, and a dispatcher ("quillon-udp-dispatch") that
    calls the listeners with the interpreter lock, in batches of up to 128
    datagrams. ``close()`` stops them; dropping the object does not. At
    interpreter exit a hook closes every transport still open.

    The local address: ``socket.socket(fileno=os.dup(t.fileno())).getsockname()``.
    """

    def __new__(cls, buffer_size: SupportsIndex | None, tos: SupportsIndex | None) -> NativeUDPTransport:
        """Create and bind the socket. No thread starts here.

        Args:
            buffer_size: send and receive buffer size in bytes (at most
                2147483647 is used); ``None`` for 4 MiB. The system may
                grant less.
            tos: the IP type-of-service byte (DSCP << 2 | ECN), a signed
                32-bit int; ``None`` for 0. A value the system refuses is
                ignored.

        Raises:
            OSError: the socket cannot be created or bound.
        """

    def fileno(self) -> int:
        """The socket's descriptor (Windows: socket handle), also after
        ``close()``. Pass it as ``fd`` to the ``VideoSendPipeline`` sends.
        Do not close it; ``os.dup`` it to wrap it in a ``socket.socket``."""

    def connect(self, address: str, port: SupportsIndex) -> None:
        """Set the media server as the socket's peer: sends go there and only
        its datagrams are received. Calling it again replaces the peer.

        Args:
            address: an IPv4 address or a host name (resolved, each address
                tried in turn). The socket is IPv4: an IPv6 address fails
                with ``OSError``.
            port: 0 to 65535.

        Raises:
            OSError: "UDP transport is closed", "could not resolve to any
                addresses", or the system's error.
        """

    def discover_ip(self, ssrc: SupportsIndex, timeout: _Real) -> DiscoveredAddress:
        """Ask the media server for this socket's external address (74-byte
        discovery request and response) and wait for the answer.

        Call it after ``connect`` and before the first listener or ping:
        it reads the socket itself, and a running reader thread would take
        the response. Other datagrams arriving meanwhile are discarded.

        Args:
            ssrc: the SSRC to put in the request, 0 to 2**32 - 1.
            timeout: seconds to wait (at least 0.001).

        Returns:
            ``(address, port)``; see ``DiscoveredAddress``.

        Raises:
            OSError: "UDP transport is closed", "Timed out waiting for UDP IP
                discovery response", "UDP IP discovery returned non-ASCII
                IP", or the system's error (for instance no peer, or the
                server's port unreachable).
            NativeFault: a timeout of 2**64 seconds or more, or infinite.
        """

    def add_listener(self, callback: Callable[[bytes], object], rtp: bool, rtcp: bool) -> int:
        """Call ``callback(datagram)`` once per received datagram of the chosen
        kinds, on the dispatcher thread. Starts the threads if needed.

        Datagrams arrive sealed: open them with ``TransportCrypto``. A
        callback that raises is printed to stderr and counted in
        ``callback_errors``; delivery goes on. A callback may call
        ``add_listener``, ``remove_listener`` and ``close``. The transport
        holds a strong reference to the callback until ``remove_listener``
        (or until the closed transport is freed).

        Args:
            callback: any callable taking one ``bytes``.
            rtp: deliver RTP (``True``/``False`` only; an int is refused).
            rtcp: deliver RTCP.

        Returns:
            The listener id, for ``remove_listener`` (the first is 1).
        """

    @overload
    def add_batch_listener(
        self,
        callback: Callable[[tuple[bytes, ...]], object],
        rtp: bool,
        rtcp: bool,
        *,
        arrival_times: Literal[False] = False,
    ) -> int:
        """Like ``add_listener``, but ``callback`` gets one tuple of ``bytes``
        per kind and batch (up to 128 datagrams, in arrival order; within a
        batch all RTP comes before all RTCP). Cheaper per datagram; the
        tuple can go straight to ``decrypt_rtp_packets``.

        With ``arrival_times=True`` (keyword only), ``callback(packets,
        arrivals)`` also gets a tuple of the same length: each datagram's
        arrival time in microseconds on the monotonic clock of
        ``time.monotonic()``. On Linux it is the kernel's receive timestamp;
        elsewhere the reader thread reads the clock right after the receive
        call. Either way it is taken on the reader thread, not when the
        callback runs, and never decreases from one datagram to the next.

        Returns:
            The listener id, for ``remove_listener``.
        """

    @overload
    def add_batch_listener(
        self,
        callback: Callable[[tuple[bytes, ...], tuple[int, ...]], object],
        rtp: bool,
        rtcp: bool,
        *,
        arrival_times: Literal[True],
    ) -> int: ...

    def remove_listener(self, id: SupportsIndex) -> None:
        """Remove the listener with this id; an unknown id is ignored. The
        threads keep running until ``close()``."""

    def send_packet(self, packet: bytes) -> None:
        """Send one datagram to the connected peer (counted in ``stats()``).
        A full send buffer is retried for up to 50 ms.

        Raises:
            OSError: "UDP transport is closed", "Socket sent a partial
                datagram", or the system's error (for instance not
                connected).
        """

    def send_packets(self, packets: Iterable[bytes]) -> SendPacketsResult:
        """Send several datagrams in order, with as few system calls as the
        platform allows. Every item is copied before anything is sent.

        Returns:
            ``(datagrams, octets)`` sent; ``(0, 0)`` for an empty iterable.

        Raises:
            TypeError: an item is not ``bytes`` (nothing is sent).
            OSError: as ``send_packet``; datagrams before the failing one
                stay sent and counted.
        """

    def start_ping(self, initial_delay: _Real, interval: _Real, timeout: _Real) -> None:
        """Start the keepalive ping thread ("quillon-udp-ping"): an 8-byte
        ping every ``interval`` to the connected peer; replies set
        ``ping_rtt_ms``. A ping still unanswered when the next is due
        counts in ``ping_timeouts`` if its ``timeout`` has run out. Starts
        the reader if needed. Does nothing while a ping already runs.

        Args:
            initial_delay: seconds before the first ping (at least 0.001).
            interval: seconds between pings (at least 0.001).
            timeout: seconds after which an unanswered ping counts as lost.

        Raises:
            NativeFault: a duration of 2**64 seconds or more, or infinite.
        """

    def stop_ping(self) -> None:
        """Stop the ping thread and forget its figures; no-op without a ping."""

    def stats(self) -> TransportStats:
        """The fifteen counters (see ``TransportStats``); works after
        ``close()`` too. Read one by one, not as one snapshot."""

    def close(self) -> None:
        """Stop the ping, the reader and the dispatcher and wait for them
        (not for the dispatcher when called from a listener). Sends and
        ``connect`` then raise ``OSError`` "UDP transport is closed";
        ``fileno``, ``stats`` and ``remove_listener`` keep working. The
        socket closes when the object and its threads are gone.
        Idempotent."""

    @property
    def ping_rtt_ms(self) -> float | None:
        """Round-trip time of the last answered ping, in milliseconds;
        ``None`` before the first reply or without a ping."""

    @property
    def ping_timeouts(self) -> int:
        """Pings counted as lost in the current ping run."""

    @property
    def ping_send_errors(self) -> int:
        """Pings that could not be sent in the current ping run."""
