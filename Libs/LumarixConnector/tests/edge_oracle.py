#!/usr/bin/env python3
"""Independent decoder of one edge-gateway POST body (JSON envelope around a
CBOR record), for the tests. Prints one JSON object with what it found."""
import base64
import json
import sys

import cbor2


def main(path):
    body = open(path, "rb").read()
    doc = json.loads(body)
    out = {
        "keys": list(doc.keys()),
        # The envelope is indented JSON with four spaces and a final line break.
        "indented": (json.dumps(doc, indent=4) + "\n").encode() == body,
        "property_keys": list(doc["properties"].keys()),
        "topic": doc["properties"]["Topic"],
    }
    record = base64.b64decode(doc["data"], validate=True)
    out["record_size"] = len(record)
    if record:
        out["first_byte"] = record[0]
        fields = cbor2.loads(record)
        out["record_keys"] = list(fields.keys())
        out["all_text"] = all(isinstance(k, str) and isinstance(v, str) for k, v in fields.items())
        # Minimal, definite-length, untagged: re-encoding gives the same bytes.
        out["canonical"] = cbor2.dumps(fields) == record
        for key in ("MessageType", "MetaData", "SourcePath", "VesselID"):
            out[key] = fields.get(key)
        out["data_hex"] = base64.b64decode(fields.get("Data", ""), validate=True).hex()
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
