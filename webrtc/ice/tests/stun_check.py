"""Reads hex STUN messages with their integrity key ("<hex> <key>") from stdin
and prints what aioice makes of each as one JSON line, or {"error": ...}."""

import json
import sys

import aioice.stun

for line in sys.stdin:
    data, key = line.split()
    try:
        msg = aioice.stun.parse_message(bytes.fromhex(data), integrity_key=key.encode())
    except ValueError as e:
        print(json.dumps({"error": str(e)}), flush=True)
        continue
    attrs = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in msg.attributes.items()}
    print(json.dumps({"method": int(msg.message_method), "class": int(msg.message_class), "attributes": attrs}),
          flush=True)
