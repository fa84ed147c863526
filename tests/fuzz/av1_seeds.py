"""Writes the seed inputs of the AV1 fuzz targets: temporal units of real
encoders (SVT-AV1 through PyAV, libaom through ffmpeg, whichever run here)
and hand-made ones.

    python tests/fuzz/av1_seeds.py OBU_DIR DEPACKETIZE_DIR

av1_obu_fuzz takes a limit byte and a temporal unit. av1_depacketize_fuzz
takes packet records (control, 2-byte length, payload); its seeds are the
units cut into one element per packet (W=1, fragments marked Z and Y), the
simplest form the payload format allows.
"""

import pathlib
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "tests/python"))

import av1_units  # noqa: E402

MAX_SEED = 8000


def element(obu):
    header, extension, payload = obu
    return bytes([header & ~av1_units.HAS_SIZE_FIELD]) + extension + payload


def packets_of(unit, room=900):
    """(payload, marker) of one unit, one element per packet."""
    obus = av1_units.sent_obus(unit)
    payloads = []
    for index, obu in enumerate(obus):
        data = element(obu)
        for at in range(0, len(data), room):
            z, y = at > 0, at + room < len(data)
            n = index == 0 and at == 0 and (obu[0] >> 3) & 0x0F == 1
            header = (0x80 if z else 0) | (0x40 if y else 0) | 0x10 | (0x08 if n else 0)
            payloads.append(bytes([header]) + data[at:at + room])
    return [(payload, i + 1 == len(payloads)) for i, payload in enumerate(payloads)]


def records(units):
    out = bytearray()
    for unit in units:
        for i, (payload, marker) in enumerate(packets_of(unit)):
            out += bytes([(1 if marker else 0) | (2 if i == 0 else 0)]) + len(payload).to_bytes(2, "big") + payload
    return bytes(out[:MAX_SEED])


def main():
    obu_dir, depacketize_dir = (pathlib.Path(arg) for arg in sys.argv[1:3])
    obu_dir.mkdir(parents=True, exist_ok=True)
    depacketize_dir.mkdir(parents=True, exist_ok=True)
    units = {"hand": [b"\x12\x00\x0a\x02\xaa\xbb\x32\x03abc", b"\x34\x10\x05hello", b"\x30" + bytes(2500)]}
    with tempfile.TemporaryDirectory() as folder:
        for name, encode in (("svt", av1_units.svt_av1_units),
                             ("aom", lambda: av1_units.libaom_units(pathlib.Path(folder)))):
            try:
                units[name] = encode()
            except av1_units.EncoderMissing as missing:
                print(f"av1_seeds: no {name} seeds: {missing}", file=sys.stderr)
    for name, found in units.items():
        for i, unit in enumerate(found):
            for limit in (0, 60, 255):
                (obu_dir / f"{name}-{i}-{limit}").write_bytes(bytes([limit]) + unit[:MAX_SEED])
        (depacketize_dir / f"{name}-all").write_bytes(records(found))
        for i, unit in enumerate(found):
            (depacketize_dir / f"{name}-{i}").write_bytes(records([unit]))


if __name__ == "__main__":
    main()
