"""Python modules of the SFU's schema files, generated at test time.

protoc writes the message modules and Debian's grpc_python_plugin the service
modules, from the same .proto files the C++ build compiles, into a temporary
directory that is put first on sys.path. Modules are then imported by their
directory, as in `from sfu import sfu_pb2`.
"""

import os
import shutil
import subprocess
import sys
import tempfile

PLUGIN = "/usr/bin/grpc_python_plugin"


def generate(proto_dir):
    out = tempfile.mkdtemp(prefix="sfu-pystubs-")
    files = []
    for root, _, names in os.walk(proto_dir):
        for name in names:
            if name.endswith(".proto"):
                files.append(os.path.relpath(os.path.join(root, name), proto_dir))
    files.sort()
    protoc = shutil.which("protoc") or "/usr/bin/protoc"
    subprocess.run(
        [protoc, "-I", proto_dir, "--python_out=" + out, "--grpc_python_out=" + out,
         "--plugin=protoc-gen-grpc_python=" + PLUGIN] + files,
        check=True)
    sys.path.insert(0, out)
    return out
