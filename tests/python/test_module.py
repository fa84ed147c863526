"""The module as a user meets it: its members, signatures, docstrings and
the calling conventions every member shares."""

import importlib.util
import inspect

import pytest

import _quillon

MODULE_ATTRIBUTES = {"__all__", "__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"}


def test_module_exposes_only_its_members_in_registration_order():
    assert _quillon.__all__ == ["TransportCrypto", "strip_h264_filler_nalus", "H264Depacketizer",
                                "H265Depacketizer", "VP8Depacketizer", "VP9Depacketizer", "AV1Depacketizer",
                                "VideoSendPipeline", "VideoReceivePipeline",
                                "pcm16_add", "pcm16_mul", "pcm16_mix", "pcm16_time_stretch", "DesktopFrameSource",
                                "NativeUDPTransport"]
    public = set(dir(_quillon)) - MODULE_ATTRIBUTES
    assert public == set(_quillon.__all__)
    assert _quillon.__doc__ == ""


@pytest.mark.parametrize("name, signature", [("TransportCrypto", "(mode, key)"),
                                             ("DesktopFrameSource", "(output_index, fps)"),
                                             ("H264Depacketizer", "()"),
                                             ("H265Depacketizer", "()"),
                                             ("VP8Depacketizer", "()"),
                                             ("VP9Depacketizer", "()"),
                                             ("AV1Depacketizer", "()"),
                                             ("VideoSendPipeline", "()"),
                                             ("VideoReceivePipeline", "()"),
                                             ("NativeUDPTransport", "(buffer_size, tos)")])
def test_classes_are_builtins_types_whose_docstring_is_the_signature(name, signature):
    cls = getattr(_quillon, name)
    assert (cls.__module__, cls.__name__, cls.__qualname__) == ("builtins", name, name)
    assert cls.__text_signature__ == signature
    assert cls.__doc__ in ("", None)
    assert str(inspect.signature(cls)) == signature


# The options added after a member's first release, with their defaults.
KEYWORD_ONLY = {"add_batch_listener": {"arrival_times": False}}


@pytest.mark.parametrize(
    "method, parameters",
    [
        ("fileno", []),
        ("connect", ["address", "port"]),
        ("discover_ip", ["ssrc", "timeout"]),
        ("add_listener", ["callback", "rtp", "rtcp"]),
        ("add_batch_listener", ["callback", "rtp", "rtcp"]),
        ("remove_listener", ["id"]),
        ("send_packet", ["packet"]),
        ("send_packets", ["packets"]),
        ("start_ping", ["initial_delay", "interval", "timeout"]),
        ("stop_ping", []),
        ("stats", []),
        ("close", []),
        ("TransportCrypto.encrypt_rtp", ["header", "payload"]),
        ("TransportCrypto.encrypt_rtcp", ["header", "payload"]),
        ("TransportCrypto.decrypt_rtcp_packets", ["packet", "header_len"]),
        ("TransportCrypto.decrypt_rtp_packets", ["packets"]),
        ("DesktopFrameSource.set_pixel_format", ["pixel_format"]),
        ("DesktopFrameSource.read", ["_size"]),
        ("DesktopFrameSource.write_to_handle", ["handle"]),
        ("DesktopFrameSource.pipe_stats", []),
        ("DesktopFrameSource.stats", []),
        ("DesktopFrameSource.close", []),
        ("H264Depacketizer.push_packet", ["payload", "marker", "sequence", "timestamp"]),
        ("H265Depacketizer.push_packet", ["payload", "marker", "sequence", "timestamp"]),
        ("VP8Depacketizer.push_packet", ["payload", "marker", "sequence", "timestamp"]),
        ("VP9Depacketizer.push_packet", ["payload", "marker", "sequence", "timestamp"]),
        ("AV1Depacketizer.push_packet", ["payload", "marker", "sequence", "timestamp"]),
        ("VideoSendPipeline.configure_stream",
         ["codec", "media_ssrc", "payload_type", "rtx_payload_type", "rtx_ssrc", "rid"]),
        ("VideoSendPipeline.retain_streams", ["media_ssrcs"]),
        ("VideoReceivePipeline.add_stream",
         ["media_ssrc", "codec", "rtx_ssrc", "rtx_payload_type", "sender_ssrc", "rtt_ms", "capacity"]),
        ("VideoReceivePipeline.push", ["packets", "arrivals_us"]),
        ("VideoReceivePipeline.push_sealed", ["crypto", "datagrams", "arrivals_us"]),
        ("VideoReceivePipeline.poll", ["now_us"]),
        ("VideoReceivePipeline.stats", ["media_ssrc"]),
        ("VideoSendPipeline.clear", []),
        ("VideoSendPipeline.has_stream", ["media_ssrc"]),
        ("VideoSendPipeline.current_timestamp", ["media_ssrc"]),
        ("VideoSendPipeline.send_video_frame",
         ["crypto", "fd", "media_ssrc", "frame", "metadata_frame", "frame_time_ms", "media_stream_type",
          "burst_size", "burst_interval"]),
        ("VideoSendPipeline.send_video_rtx_packet", ["crypto", "fd", "media_ssrc", "sequence", "media_stream_type"]),
        ("VideoSendPipeline.send_video_rtx_for_nack",
         ["crypto", "fd", "payload", "media_stream_type", "burst_size", "burst_interval"]),
        ("VideoSendPipeline.take_send_log", []),
        ("VideoSendPipeline.send_log_dropped", []),
    ],
)
def test_method_signatures_and_nothing_else_in_help(method, parameters):
    owner, _, name = method.rpartition(".")
    member = getattr(getattr(_quillon, owner or "NativeUDPTransport"), name)
    signature = inspect.signature(member)
    keyword_only = KEYWORD_ONLY.get(method, {})
    assert list(signature.parameters) == ["self", *parameters, *keyword_only]
    for p in list(signature.parameters.values())[1:]:
        if p.name in keyword_only:
            assert (p.kind, p.default) == (inspect.Parameter.KEYWORD_ONLY, keyword_only[p.name])
        else:
            assert (p.kind, p.default) == (inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.empty)
    assert member.__doc__ in ("", None)


def test_transport_properties_are_read_only_and_undocumented():
    for name in ("ping_rtt_ms", "ping_timeouts", "ping_send_errors"):
        prop = getattr(_quillon.NativeUDPTransport, name)
        assert prop.__doc__ is None
        with pytest.raises(AttributeError):
            prop.__set__(_quillon.NativeUDPTransport(None, None), 1)


def test_frame_source_attributes_are_undocumented_getters():
    for name in ("width", "height", "frame_size", "pixel_format", "preferred_read_size"):
        attribute = getattr(_quillon.DesktopFrameSource, name)
        assert type(attribute).__name__ == "getset_descriptor"
        assert attribute.__doc__ is None


def test_transport_is_not_subclassable_and_has_no_instance_dict():
    with pytest.raises(TypeError):
        type("Sub", (_quillon.NativeUDPTransport,), {})
    transport = _quillon.NativeUDPTransport(None, None)
    with pytest.raises(AttributeError):
        transport.extra = 1
    transport.close()


def fresh_module(**attributes):
    """A new module object executed by _quillon's own execution slot."""
    module_spec = importlib.util.find_spec("_quillon")
    module = importlib.util.module_from_spec(module_spec)
    for name, value in attributes.items():
        setattr(module, name, value)
    module_spec.loader.exec_module(module)
    return module


def test_each_execution_builds_its_own_classes():
    module = fresh_module()
    assert module.__all__ == _quillon.__all__
    assert module.NativeUDPTransport is not _quillon.NativeUDPTransport


def test_execution_appends_to_an_existing_list_and_refuses_other_all():
    assert fresh_module(__all__=["earlier"]).__all__ == ["earlier", *_quillon.__all__]
    with pytest.raises(TypeError, match="'tuple' object is not an instance of 'list'"):
        fresh_module(__all__=("earlier",))


def test_a_subinterpreter_cannot_import_the_module(tmp_path):
    testcapi = pytest.importorskip("_testcapi", reason="needs _testcapi to start a subinterpreter")
    import pathlib

    answer = tmp_path / "answer"
    code = f"""
import sys
sys.path.insert(0, {str(pathlib.Path(_quillon.__file__).parent)!r})
try:
    import _quillon
    text = "imported"
except ImportError as error:
    text = str(error)
open({str(answer)!r}, "w").write(text)
"""
    assert testcapi.run_in_subinterp(code) == 0
    assert answer.read_text() == "_quillon cannot be imported in a subinterpreter"
    # The main interpreter keeps working with it.
    assert _quillon.pcm16_add(b"\x01\x00", b"\x02\x00") == b"\x03\x00"


def test_the_module_exports_its_entry_point_alone():
    import shutil
    import subprocess
    import sys

    if not sys.platform.startswith("linux") or shutil.which("nm") is None:
        pytest.skip("reads the ELF dynamic symbol table with nm")
    listed = subprocess.run(["nm", "-D", "--defined-only", _quillon.__file__], capture_output=True, text=True, check=True)
    assert [line.split()[-1] for line in listed.stdout.splitlines()] == ["PyInit__quillon"]
