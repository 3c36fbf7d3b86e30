"""Helpers for the model-file tests: whole ONNX models as bytes, archives of members, and a local
HTTPS server answering model downloads from a table of behaviours."""

import fcntl
import gzip
import io
import os
import struct
import tarfile
import time
import zipfile

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from cameras.service import BehaviourHandler, serve_https


def onnx_model_bytes(floats: int = 2048) -> bytes:
    """A whole ONNX model (y = x + w) whose weight w holds `floats` float32 values."""
    x = helper.make_tensor_value_info("x", TensorProto.FLOAT, [floats])
    y = helper.make_tensor_value_info("y", TensorProto.FLOAT, [floats])
    w = numpy_helper.from_array(np.arange(floats, dtype=np.float32), "w")
    graph = helper.make_graph([helper.make_node("Add", ["x", "w"], ["y"])], "g", [x], [y], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8
    return model.SerializeToString()


MODEL = onnx_model_bytes()
# An archive member this large inflates beyond the cap of a 14 MB catalogue row (37 MiB); zeros
# deflate to about 64 KiB.
BOMB_BYTES = 64 << 20


def method_for(model_file):
    """LightStereo's default method with its row naming `model_file` instead: the row's 14 MB cap a
    download or an unpacked member at 37 MiB."""
    from nolu_camera_sdk.inference import InferenceVariant, build_inference

    method = build_inference("lightstereo", "s-sceneflow-opt-256x512")
    row = method._variant
    method._variant = InferenceVariant(slug=row.slug, label=row.label, files_to_download=(model_file,),
                                       configurations=row.configurations)
    return method


def zip_of(members) -> bytes:
    """A zip archive of `members`: name -> bytes, or name -> ("symlink", target)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            if isinstance(data, tuple):
                info = zipfile.ZipInfo(name)
                info.create_system = 3
                info.external_attr = 0o120777 << 16
                z.writestr(info, data[1])
            else:
                z.writestr(name, data)
    return buf.getvalue()


def tar_of(members) -> bytes:
    """A tar.gz archive of `members`: name -> bytes, or name -> ("symlink" | "hardlink", target)."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in members:
            info = tarfile.TarInfo(name)
            if isinstance(data, tuple):
                info.type = tarfile.SYMTYPE if data[0] == "symlink" else tarfile.LNKTYPE
                info.linkname = data[1]
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def declared_tar_gz(name: str, declared: int, before=()) -> bytes:
    """A tar.gz whose member `name` declares `declared` bytes (after the members `before`), followed by
    1 MiB of its body and then bytes that are no gzip stream: reading into the member's body past that
    MiB fails, so an archive refused for the size its header declares was refused before its body."""
    head = io.BytesIO()
    with tarfile.open(fileobj=head, mode="w") as t:
        for member, data in before:
            info = tarfile.TarInfo(member)
            info.size = len(data)
            t.addfile(info, io.BytesIO(data))
        info = tarfile.TarInfo(name)
        info.size = declared
        head.write(info.tobuf(tarfile.PAX_FORMAT))
        raw = head.getvalue()  # tarfile writes the closing blocks only on close, after this
    return gzip.compress(raw + bytes(1 << 20)) + b"this is no gzip stream"


def big_tar_gz(name: str, size: int, kind=tarfile.REGTYPE, then=()) -> bytes:
    """A whole tar.gz holding `name` of type `kind` (a file, or a pax header that tarfile reads whole): `size` zero
    bytes (a multiple of 64 MiB), in gzip members of 64 MiB each so that making it is quick; inflating it is not.
    The members `then` (name, bytes) follow it."""
    chunk = 64 << 20
    assert size % chunk == 0
    info = tarfile.TarInfo(name)
    info.type = kind
    info.size = size
    rest = io.BytesIO()
    with tarfile.open(fileobj=rest, mode="w", format=tarfile.USTAR_FORMAT) as t:  # closed with its end blocks
        for member, data in then:
            item = tarfile.TarInfo(member)
            item.size = len(data)
            t.addfile(item, io.BytesIO(data))
    zeros = gzip.compress(bytes(chunk))
    return gzip.compress(info.tobuf(tarfile.PAX_FORMAT)) + zeros * (size // chunk) + gzip.compress(rest.getvalue())


def lock_part(f) -> None:
    """Takes the lock a writer of a temporary model file holds: an open-file-description write lock on the whole
    file (f open for writing)."""
    fcntl.fcntl(f.fileno(), fcntl.F_OFD_SETLK, struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0))


def trickle(body: bytes, piece: int, every_s: float, length=None):
    """A behaviour sending `body` in pieces of `piece` bytes, one every `every_s` seconds (it stops when
    the client hangs up)."""
    def send(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(body) if length is None else length))
        handler.end_headers()
        handler.wfile.flush()
        for at in range(0, len(body), piece):
            time.sleep(every_s)
            handler.wfile.write(body[at:at + piece])
            handler.wfile.flush()
    return send


class ModelServer:
    """Serves GET <path> from a table of behaviours (BehaviourHandler's); other paths get 404."""

    def __init__(self, cert, key):
        self.routes = {}
        self.requests = []
        server = self

        class Handler(BehaviourHandler):
            def behaviour_for(self):
                server.requests.append(self.path)
                return server.routes.get(self.path)

        self.server, self.port, self.base = serve_https(Handler, cert, key)

    def serve(self, urls, slug, body, archive=None):
        """Routes the slug's download (a model file, or an archive named `archive`) to `body` and
        enters it in `urls` (a MODEL_URLS dict); returns the address."""
        path = f"/{slug}/{archive}" if archive else f"/{slug}/model.onnx"
        self.routes[path] = body
        urls[slug] = self.base + path
        return self.base + path


def lightstereo_model_bytes(size: int) -> bytes:
    """A model with LightStereo's signature at 256 x 512 that the engines run, padded with a doc string to about
    `size` bytes, so that a slow server takes a while to send it."""
    import tempfile

    import onnx

    from engines.onnx_models import lightstereo_like

    with tempfile.TemporaryDirectory() as folder:
        model = onnx.load(lightstereo_like(folder, 256, 512))
    model.doc_string = "x" * max(0, size - model.ByteSize())
    return model.SerializeToString()
