"""Helpers shared by the aiortc test peers."""

import json
import re


def emit(obj):
    try:
        print(json.dumps(obj), flush=True)
    except BrokenPipeError:
        pass  # the test has finished reading


def spoil_fingerprint(sdp):
    # Keep the syntax valid and change the digest, so only the check catches it.
    def flip(m):
        digest = m.group(2)
        first = "00" if not digest.startswith("00") else "11"
        return m.group(1) + first + digest[2:]
    return re.sub(r"(a=fingerprint:sha-256 )([0-9A-Fa-f:]+)", flip, sdp)
