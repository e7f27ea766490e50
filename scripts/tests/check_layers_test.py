#!/usr/bin/env python3
"""scripts/check_layers over small trees made for each case."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check_layers")


def run(files):
    """Writes {path: text} under a new root and runs the check on it."""
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        p = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return p.returncode, p.stderr


def module(path, sources):
    """A library folder: {file name: [what it includes]}."""
    files = {f"{path}/CMakeLists.txt": ""}
    for name, includes in sources.items():
        files[f"{path}/{name}"] = "".join(f'#include "{i}"\n' for i in includes)
    return files


class CheckLayersTest(unittest.TestCase):
    def test_cases(self):
        base = {**module("rtp", {"packet.h": []}), **module("loop", {"loop.h": []}),
                **module("pkg/base", {"clock.h": []})}
        cases = [
            # (name, extra files, expected exit, texts the message must hold)
            ("downward includes pass",
             {**module("webrtc/pc", {"pc.cpp": ["rtp/packet.h", "loop/loop.h", "pkg/base/clock.h"]}),
              **module("interceptor", {"chain.h": ["rtp/packet.h"]})}, 0, []),
            ("an include up the order fails with file, include and both layers",
             {**module("interceptor", {"chain.cpp": ["webrtc/pc/pc.h"]}), **module("webrtc/pc", {"pc.h": []})}, 1,
             ['interceptor/chain.cpp:1 includes "webrtc/pc/pc.h"', "'interceptor'", "'webrtc'"]),
            ("the shell may not include what it serves",
             {**module("configs", {"config.cpp": ["interceptor/chain.h"]}), **module("interceptor", {"chain.h": []})}, 1,
             ["configs/config.cpp:1", "'shell and proto'"]),
            ("a cycle inside one layer fails and names both includes",
             {**module("interceptor/pkg/a", {"a.h": ["interceptor/pkg/b/b.h"]}),
              **module("interceptor/pkg/b", {"b.h": [], "b.cpp": ["interceptor/pkg/a/a.h"]})}, 1,
             ["include cycle between interceptor/pkg/a, interceptor/pkg/b",
              'interceptor/pkg/a/a.h:1 includes "interceptor/pkg/b/b.h"',
              'interceptor/pkg/b/b.cpp:1 includes "interceptor/pkg/a/a.h"']),
            ("tests may use test support of any folder, but not code above their library",
             {**module("rtp", {"tests/t.cpp": ["webrtc/pc/tests/peer.h", "pkg/base/clock.h"]}),
              **module("webrtc/pc", {"pc.h": [], "tests/peer.h": []})}, 0, []),
            ("tests going up fail too",
             {**module("rtp", {"tests/t.cpp": ["webrtc/pc/pc.h"]}), **module("webrtc/pc", {"pc.h": []})}, 1,
             ['rtp/tests/t.cpp:1 includes "webrtc/pc/pc.h"']),
            ("a test including its own layer's library does not make a cycle",
             {**module("interceptor/pkg/a", {"a.h": [], "tests/t.cpp": ["interceptor/pkg/b/b.h"]}),
              **module("interceptor/pkg/b", {"b.h": ["interceptor/pkg/a/a.h"]})}, 0, []),
            ("a folder in no layer is named",
             {**module("newthing", {"x.h": []})}, 1, ["newthing: folder is in no layer"]),
            ("an include listed as intended passes",
             {**module("internal/pkg/audiohubclient", {"c.cpp": ["internal/pkg/grpcclients/hub.h"]}),
              **module("internal/pkg/grpcclients", {"hub.h": []})}, 0, []),
        ]
        for name, extra, want_code, texts in cases:
            with self.subTest(name):
                code, err = run({**base, **extra})
                self.assertEqual(code, want_code, err)
                for t in texts:
                    self.assertIn(t, err)


if __name__ == "__main__":
    unittest.main()
