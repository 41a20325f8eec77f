#!/usr/bin/python3
# Decodes AIVDM sentences (one per line on stdin) with libais and prints one JSON object per
# sentence with the fields our decoder keeps; used by the AIS peer test.
import json
import sys

import ais

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    body = line[1:line.index('*')].split(',')
    payload, fill = body[5], int(body[6])
    try:
        m = ais.decode(payload, fill)
    except Exception as e:  # noqa: BLE001 - report, do not stop
        print(json.dumps({"sentence": line, "error": str(e)}))
        continue
    out = {"sentence": line, "type": m["id"], "mmsi": m["mmsi"]}
    for key in ("x", "y", "sog", "cog", "true_heading", "nav_status", "rot", "type_and_cargo", "part_num"):
        if key in m:
            out[key] = m[key]
    for key in ("name", "callsign", "destination"):
        if key in m:
            out[key] = m[key].rstrip("@ ")
    print(json.dumps(out))
