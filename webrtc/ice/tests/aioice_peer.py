"""An aioice peer for the interop tests, signalled over stdin/stdout.

Usage: aioice_peer.py controlling|controlled

It prints one JSON line {"ufrag","pwd","candidates"} with its local side,
reads the same from stdin, connects, then echoes every datagram back with an
"echo:" prefix until stdin closes. Host candidates are limited to 127.0.0.1.
"""

import asyncio
import json
import sys

import aioice
import aioice.ice


async def main(role):
    aioice.ice.get_host_addresses = lambda use_ipv4, use_ipv6: ["127.0.0.1"]
    conn = aioice.Connection(ice_controlling=(role == "controlling"), components=1, use_ipv6=False)
    await conn.gather_candidates()
    local = {
        "ufrag": conn.local_username,
        "pwd": conn.local_password,
        "candidates": ["candidate:" + c.to_sdp() for c in conn.local_candidates],
    }
    print(json.dumps(local), flush=True)

    loop = asyncio.get_running_loop()
    line = await loop.run_in_executor(None, sys.stdin.readline)
    remote = json.loads(line)
    conn.remote_username = remote["ufrag"]
    conn.remote_password = remote["pwd"]
    for text in remote["candidates"]:
        await conn.add_remote_candidate(aioice.Candidate.from_sdp(text.split(":", 1)[1]))
    await conn.add_remote_candidate(None)
    await conn.connect()
    print(json.dumps({"connected": True}), flush=True)

    async def echo():
        while True:
            data = await conn.recv()
            await conn.send(b"echo:" + data)

    task = asyncio.ensure_future(echo())
    await loop.run_in_executor(None, sys.stdin.read)
    task.cancel()
    await conn.close()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
