"""Reads STUN messages from stdin, one a line, and answers with one JSON line.

"<hex> <key>": what aioice makes of the message, keyed with key, or {"error": ...}.
"respond <hex transaction id> <key>": a binding success response as aioice
builds it (XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY with key, FINGERPRINT), as {"hex": ...}.
"""

import json
import sys

import aioice.stun

for line in sys.stdin:
    words = line.split()
    if words[0] == "respond":
        msg = aioice.stun.Message(
            message_method=aioice.stun.Method.BINDING,
            message_class=aioice.stun.Class.RESPONSE,
            transaction_id=bytes.fromhex(words[1]),
        )
        msg.attributes["XOR-MAPPED-ADDRESS"] = ("127.0.0.1", 5000)
        msg.add_message_integrity(words[2].encode())
        print(json.dumps({"hex": bytes(msg).hex()}), flush=True)
        continue
    data, key = words
    try:
        msg = aioice.stun.parse_message(bytes.fromhex(data), integrity_key=key.encode())
    except ValueError as e:
        print(json.dumps({"error": str(e)}), flush=True)
        continue
    attrs = {k: (v.hex() if isinstance(v, bytes) else v) for k, v in msg.attributes.items()}
    print(json.dumps({"method": int(msg.message_method), "class": int(msg.message_class), "attributes": attrs}),
          flush=True)
