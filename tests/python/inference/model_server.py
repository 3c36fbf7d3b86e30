"""Helpers for the model-file tests: whole ONNX models as bytes, archives of members, and a local
HTTPS server answering model downloads from a table of behaviours."""

import io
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
