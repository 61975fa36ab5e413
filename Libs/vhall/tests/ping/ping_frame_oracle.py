#!/usr/bin/python3
"""Independent check of a stream of ping frames.

Usage: ping_frame_oracle.py CLASSES_DIR FRAMES_FILE EXPECTED_JSON

FRAMES_FILE holds ping frames back to back (uint32 LE byte count, then one
serialized Zq_ping_message). EXPECTED_JSON lists, per expected ping, the heads
that make it up with the values written into their "#MRZ" datagrams, in wire
units (degrees, seconds). The expected message is derived here from those
values on its own: unit conversions in the same single or double precision
arithmetic as the reader and the conversion, rejected detections (type 2)
left out, fan 0 leading. Every frame is decoded with the classes generated
from the schema and compared field by field; the raw encoding is walked to
check that it holds no unknown field, no repeated singular field and no field
at its default value (proto3 leaves those out).

Prints one line per failure and a closing count of good and bad pings; exits 1
on any failure.
"""

import json
import math
import struct
import sys

sys.path.insert(0, sys.argv[1])
import zq_ping_message_pb2 as zq  # noqa: E402

PI_F = struct.unpack("<f", struct.pack("<f", 3.1415927))[0]


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def deg_to_rad_f(deg):  # reader: value * pi / 180 in single precision, multiplied first
    return f32(f32(f32(deg) * PI_F) / 180.0)


def rad_to_deg_f(rad):  # conversion: rad * 180 / pi in single precision
    return f32(f32(rad * 180.0) / PI_F)


def seconds_to_ns(sec):  # reader: value * 1e9 in single precision, truncated toward zero
    return int(f32(f32(sec) * 1e9))


def trunc_div(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def expected_message(ping):
    heads = ping["heads"]
    first = heads[0]
    beams = []
    for h in heads:
        for s in h["soundings"]:
            if s["type"] == 2:
                continue
            beams.append({
                "detection_type": s["type"],
                "detection_method": s["method"],
                "detection_class": s["class"],
                "quality_factor": f32(s["quality"]),
                "reflectivity1_db": f32(s["refl1"]),
                "reflectivity2_db": f32(s["refl2"]),
                "beam_angle_re_rx": deg_to_rad_f(s["angle_deg"]),
                "two_way_travel_time_sec": f32(float(seconds_to_ns(s["tt_s"]))),
                "delta_latitude_deg": rad_to_deg_f(deg_to_rad_f(s["dlat_deg"])),
                "delta_longitude_deg": rad_to_deg_f(deg_to_rad_f(s["dlon_deg"])),
                "z_reRefPoint_m": f32(s["z"]),
                "y_reRefPoint_m": f32(s["y"]),
                "x_reRefPoint_m": f32(s["x"]),
            })
    t = first["time_ns"]
    seconds = trunc_div(t, 10**9)
    return {
        "timestamp": (seconds, t - seconds * 10**9),
        "ping_cnt": first["ping_counter"],
        "num_beams": len(beams),
        "num_head": len(heads),
        "heading_vessel_deg": rad_to_deg_f(deg_to_rad_f(first["heading_deg"])),
        "sound_speed_at_txdepth_m_per_sec": f32(first["sound_speed"]),
        "tx_transducer_depth_m": f32(first["tx_depth"]),
        "z_water_level_ref_point_m": f32(first["water_level"]),
        "lat_long_info": first["lat_long_info"],
        "latitude_deg": first["lat_deg"] * math.pi / 180.0 * 180.0 / math.pi,
        "longitude_deg": first["lon_deg"] * math.pi / 180.0 * 180.0 / math.pi,
        "ellipsoid_height_ref_point_m": f32(first["ell_height"]),
        "beams": beams,
    }


def read_varint(buf, pos):
    value = shift = 0
    while True:
        if pos >= len(buf):
            raise ValueError("varint runs past the end")
        b = buf[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


VARINT, I64, LEN, I32 = 0, 1, 2, 5
TIMESTAMP_FIELDS = {1: VARINT, 2: VARINT}
BEAM_FIELDS = {n: VARINT for n in (1, 2, 3)}
BEAM_FIELDS.update({n: I32 for n in range(4, 14)})
PING_FIELDS = {1: LEN, 2: VARINT, 3: VARINT, 4: VARINT, 5: I32, 6: I32, 7: I32, 8: I32,
               9: VARINT, 10: I64, 11: I64, 12: I32, 13: LEN}
REPEATED = {13}


def walk(buf, fields, where, errors, nested=None):
    """Checks one encoded message: known fields with the right wire type,
    singular fields at most once, no default (zero) value encoded."""
    pos = 0
    seen = set()
    while pos < len(buf):
        key, pos = read_varint(buf, pos)
        number, wire = key >> 3, key & 7
        name = "%s.%d" % (where, number)
        if number not in fields:
            errors.append("%s: unknown field" % name)
        elif fields[number] != wire:
            errors.append("%s: wire type %d, expected %d" % (name, wire, fields[number]))
        if number in seen and number not in REPEATED:
            errors.append("%s: singular field encoded twice" % name)
        seen.add(number)
        if wire == VARINT:
            value, pos = read_varint(buf, pos)
            if value == 0:
                errors.append("%s: default value 0 encoded" % name)
        elif wire == I32:
            if buf[pos:pos + 4] == b"\0\0\0\0":
                errors.append("%s: default value 0 encoded" % name)
            pos += 4
        elif wire == I64:
            if buf[pos:pos + 8] == b"\0" * 8:
                errors.append("%s: default value 0 encoded" % name)
            pos += 8
        elif wire == LEN:
            size, pos = read_varint(buf, pos)
            sub = buf[pos:pos + size]
            if len(sub) != size:
                errors.append("%s: length runs past the end" % name)
            pos += size
            if nested and number in nested:
                walk(sub, nested[number], name, errors)
        else:
            errors.append("%s: unexpected wire type %d" % (name, wire))
            return seen
    if pos != len(buf):
        errors.append("%s: encoding runs past the end" % where)
    return seen


def compare(msg, exp, where, errors):
    def check(name, got, want):
        if got != want:
            errors.append("%s.%s: got %r, expected %r" % (where, name, got, want))

    check("timestamp", (msg.timestamp.seconds, msg.timestamp.nanos), exp["timestamp"])
    for name in ("ping_cnt", "num_beams", "num_head", "heading_vessel_deg",
                 "sound_speed_at_txdepth_m_per_sec", "tx_transducer_depth_m",
                 "z_water_level_ref_point_m", "lat_long_info", "latitude_deg",
                 "longitude_deg", "ellipsoid_height_ref_point_m"):
        check(name, getattr(msg, name), exp[name])
    check("len(Zq_beam_data)", len(msg.Zq_beam_data), len(exp["beams"]))
    for i, (got, want) in enumerate(zip(msg.Zq_beam_data, exp["beams"])):
        for name, value in want.items():
            check("Zq_beam_data[%d].%s" % (i, name), getattr(got, name), value)


def main():
    frames = open(sys.argv[2], "rb").read()
    expected = json.load(open(sys.argv[3]))
    passed = failed = 0
    pos = 0
    for index, ping in enumerate(expected):
        where = "ping %d" % index
        errors = []
        if pos + 4 > len(frames):
            errors.append("%s: missing frame" % where)
        else:
            (n,) = struct.unpack_from("<I", frames, pos)
            body = frames[pos + 4:pos + 4 + n]
            pos += 4 + n
            if len(body) != n:
                errors.append("%s: count %d runs past the end" % (where, n))
            seen = walk(body, PING_FIELDS, where, errors, {1: TIMESTAMP_FIELDS, 13: BEAM_FIELDS})
            if 1 not in seen:
                errors.append("%s: timestamp (field 1) missing" % where)
            msg = zq.Zq_ping_message()
            msg.ParseFromString(body)
            compare(msg, expected_message(ping), where, errors)
            if msg.SerializeToString() != body:
                errors.append("%s: re-encoding differs from the frame" % where)
        for e in errors:
            print(e)
        if errors:
            failed += 1
        else:
            passed += 1
    if pos != len(frames):
        print("%d bytes after the last expected frame" % (len(frames) - pos))
        failed += 1
    print("oracle: %d pings as expected, %d not" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
