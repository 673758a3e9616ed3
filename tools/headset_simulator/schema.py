"""The headset's message classes, built from tests/proto/quelt_test.proto.

The schema is compiled with grpcio-tools' protoc into a descriptor set, cached under
build/headset_simulator/ (keyed by the .proto text and the protoc version), and loaded
into a private descriptor pool, so nothing generated is committed and nothing clashes
with another copy of the same schema in the default pool.

    from tools.headset_simulator.schema import pb
    msg = pb.MainApp(msg_id=7)
    pb.EEG_SR_500Hz == 2
"""

from __future__ import annotations

import hashlib
import os
import pathlib
import tempfile
import threading
import types

from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

ROOT = pathlib.Path(__file__).resolve().parents[2]
PROTO_FILE = ROOT / "tests" / "proto" / "quelt_test.proto"
PACKAGE = "quelt_proto"

_lock = threading.Lock()
_schema: types.SimpleNamespace | None = None


def _cache_dir() -> pathlib.Path:
    preferred = ROOT / "build" / "headset_simulator"
    try:
        preferred.mkdir(parents=True, exist_ok=True)
        if os.access(preferred, os.W_OK):
            return preferred
    except OSError:
        pass
    fallback = pathlib.Path(tempfile.gettempdir()) / "quelt_headset_simulator"
    fallback.mkdir(parents=True, exist_ok=True)
    return fallback


def _descriptor_set() -> bytes:
    from grpc_tools import protoc

    text = PROTO_FILE.read_bytes()
    version = _grpc_tools_version()
    key = hashlib.sha256(text + b"\0" + version.encode()).hexdigest()[:16]
    target = _cache_dir() / f"quelt_test_{key}.pb"
    if target.exists():
        return target.read_bytes()
    # protoc writes to a private name first; the rename makes concurrent builders safe.
    fd, tmp = tempfile.mkstemp(dir=target.parent, suffix=".pb.tmp")
    os.close(fd)
    try:
        args = ["protoc", f"-I{PROTO_FILE.parent}", f"--descriptor_set_out={tmp}", str(PROTO_FILE)]
        if protoc.main(args) != 0:
            raise RuntimeError(f"protoc failed on {PROTO_FILE}")
        os.replace(tmp, target)
    finally:
        if os.path.exists(tmp):
            os.unlink(tmp)
    return target.read_bytes()


def _grpc_tools_version() -> str:
    try:
        from importlib.metadata import version
        return version("grpcio-tools")
    except Exception:
        return ""


def load() -> types.SimpleNamespace:
    """Message classes by bare name (pb.MainApp) and enum values by name (pb.EEG_GAIN_24)."""
    global _schema
    with _lock:
        if _schema is None:
            fds = descriptor_pb2.FileDescriptorSet.FromString(_descriptor_set())
            pool = descriptor_pool.DescriptorPool()
            for file_proto in fds.file:
                pool.Add(file_proto)
            classes = message_factory.GetMessages(list(fds.file), pool=pool)
            ns = types.SimpleNamespace(pool=pool)
            for full_name, cls in classes.items():
                setattr(ns, full_name.rsplit(".", 1)[-1], cls)
            for file_proto in fds.file:
                fdesc = pool.FindFileByName(file_proto.name)
                for enum in fdesc.enum_types_by_name.values():
                    for value in enum.values:
                        setattr(ns, value.name, value.number)
            _schema = ns
        return _schema


class _LazySchema:
    """Loads the schema on first attribute access, so importing costs nothing."""

    def __getattr__(self, name):
        return getattr(load(), name)


pb = _LazySchema()
