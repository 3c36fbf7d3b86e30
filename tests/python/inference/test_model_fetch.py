"""Model files fetched into the cache folder from a local HTTPS server: plain files and archive
members, checksums, broken transfers, redirects, the size cap, progress lines and turning downloads off."""

import hashlib
import io
import logging
import time
import zipfile

import pytest

from cameras.service import BehaviourHandler, serve_https
from nolu_camera_sdk.inference import ModelFile, build_inference
from nolu_camera_sdk.inference import base, model_fetch
from nolu_camera_sdk.inference.base import model_file_path
from nolu_camera_sdk.inference.registry import _REGISTRY

MODEL = b"onnx model bytes " * 64


def zip_of(members):
    """The bytes of a zip archive holding `members` (name -> bytes)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as z:
        for name, data in members.items():
            z.writestr(name, data)
    return buf.getvalue()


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


@pytest.fixture(scope="module")
def _server(certificate):
    s = ModelServer(*certificate)
    yield s
    s.server.shutdown()


@pytest.fixture
def server(_server, certificate, cache, monkeypatch):
    """The model server, trusted through CA_FILE, with downloads turned on for this test only."""
    _server.routes.clear()
    _server.requests.clear()
    monkeypatch.delenv("NOLU_CAMERA_SDK_NO_DOWNLOAD", raising=False)
    monkeypatch.setattr(model_fetch, "CA_FILE", str(certificate[0]))
    monkeypatch.setattr(model_fetch, "MODEL_URLS", {})
    monkeypatch.setattr(model_fetch, "MODEL_SHA256", {})
    return _server


def serve(server, slug, body, archive=False):
    """Routes the slug's download to `body` and returns the address."""
    path = f"/{slug}.zip" if archive else f"/{slug}/model.onnx"
    server.routes[path] = body
    model_fetch.MODEL_URLS[slug] = server.base + path
    return server.base + path


def folder_listing(cache):
    """Every path under the cache folder, relative and sorted."""
    return sorted(str(p.relative_to(cache)) for p in cache.rglob("*"))


def test_plain_file_is_fetched_once(server, cache):
    serve(server, "m_plain", MODEL)
    path = model_file_path(ModelFile(slug="m_plain"))
    assert path == cache / "models" / "m_plain" / "model.onnx" and path.read_bytes() == MODEL
    assert folder_listing(cache) == ["models", "models/m_plain", "models/m_plain/model.onnx"]
    assert model_file_path(ModelFile(slug="m_plain")) == path
    assert server.requests == ["/m_plain/model.onnx"]  # the second lookup finds the file


def test_archive_member_is_extracted_and_nothing_leaves_the_folder(server, cache):
    body = zip_of({"readme.txt": b"r", "../../escape/cre_m.onnx": MODEL, "other.onnx": b"o"})
    serve(server, "cre_m", body, archive=True)
    path = model_file_path(ModelFile(slug="cre_m", filename="model.onnx", archive_member="cre_m.onnx"))
    assert path.read_bytes() == MODEL
    # Only the member, by its last name component, in the model's folder; the archive is gone.
    assert folder_listing(cache) == ["models", "models/cre_m", "models/cre_m/model.onnx"]
    assert not (cache.parent / "escape").exists()


def drop_mid_body(handler):
    """Announces the whole model, sends 100 bytes and hangs up."""
    handler.send_body(200, MODEL[:100], length=len(MODEL))  # then the connection closes


def redirect_to_http(handler):
    """Redirects to the same server over plain http."""
    handler.send_response(302)
    handler.send_header("Location", f"http://127.0.0.1:{handler.server.server_address[1]}/m/model.onnx")
    handler.send_header("Content-Length", "0")
    handler.end_headers()


@pytest.mark.parametrize("body, sha256, archive, reason", [
    (MODEL, "0" * 64, False, "SHA-256 mismatch"),
    (drop_mid_body, None, False, "bytes remaining"),
    (redirect_to_http, None, False, "http"),
    (lambda h: h.send_body(404, b"missing"), None, False, "HTTP status 404"),
    (zip_of({"other.onnx": MODEL}), None, True, "holds no file named 'm.onnx'"),
    (b"not a zip file", None, True, "unpack"),
], ids=["wrong-checksum", "dropped-mid-body", "redirect-to-http", "404", "member-missing", "not-an-archive"])
def test_failed_download_names_address_reason_and_place(server, cache, body, sha256, archive, reason):
    url = serve(server, "m", body, archive)
    if sha256:
        model_fetch.MODEL_SHA256["m"] = sha256
    f = ModelFile(slug="m", archive_member="m.onnx" if archive else None)
    with pytest.raises(FileNotFoundError) as info:
        model_file_path(f)
    message = str(info.value)
    assert url in message and reason in message and str(cache / "models" / "m" / "model.onnx") in message
    # No partial or unchecked file is left to look like a model (or an archive) later.
    assert folder_listing(cache) == ["models", "models/m"]


def test_matching_checksum_passes(server, cache):
    serve(server, "m_sum", MODEL)
    model_fetch.MODEL_SHA256["m_sum"] = hashlib.sha256(MODEL).hexdigest().upper()
    assert model_file_path(ModelFile(slug="m_sum")).read_bytes() == MODEL


@pytest.mark.parametrize("how", ["setting", "environment"])
def test_downloads_turned_off(server, cache, monkeypatch, how):
    serve(server, "m_off", MODEL)
    if how == "setting":
        monkeypatch.setattr(model_fetch, "DOWNLOADS_ENABLED", False)
    else:
        monkeypatch.setenv("NOLU_CAMERA_SDK_NO_DOWNLOAD", "1")
    assert not model_fetch.downloads_enabled()
    with pytest.raises(FileNotFoundError, match="downloads are turned off"):
        model_file_path(ModelFile(slug="m_off"))
    assert server.requests == []


def test_slug_without_source_says_so(server, cache):
    with pytest.raises(FileNotFoundError, match="no download source"):
        model_file_path(ModelFile(slug="unknown_model"))


@pytest.fixture
def built_engines(monkeypatch):
    """Model paths the neural base built engines for (no runtime is loaded)."""
    paths = []
    monkeypatch.setattr(base, "_build_engine", lambda path, *args: paths.append(path) or object())
    return paths


def test_warmup_fetches_the_default_model(server, cache, built_engines):
    method = build_inference("lightstereo", "s-sceneflow-opt-256x512")
    slug = method._variant.files_to_download[0].slug
    serve(server, slug, MODEL)
    method.warmup()
    assert built_engines == [str(cache / "models" / slug / "model.onnx")]


def test_the_row_size_caps_the_download(server, cache, built_engines):
    # LightStereo's rows say 14 MB: a reply announcing a gigabyte is refused before its body comes.
    method = build_inference("lightstereo", "s-sceneflow-opt-256x512")
    slug = method._variant.files_to_download[0].slug
    serve(server, slug, lambda h: h.send_body(200, b"", length=10**9))
    start = time.monotonic()
    with pytest.raises(FileNotFoundError, match="exceeds"):
        method.warmup()
    assert time.monotonic() - start < 5.0 and built_engines == []


def test_default_sources_cover_every_catalogue_model():
    rows = [row for key in ("lightstereo", "crestereo-initial", "crestereo-combined", "metric3d-v2-vit-small")
            for row in _REGISTRY[key].variants()]
    for row in rows:
        f = row.files_to_download[0]
        url = model_fetch.MODEL_URLS[f.slug]
        assert url.startswith(f"https://{model_fetch.MODEL_HOST}/")
        assert url.endswith(".zip") == (f.archive_member is not None)


def test_progress_is_logged_a_few_lines_a_second(server, cache, caplog):
    chunks = 10

    def slow(handler):
        handler.send_response(200)
        handler.send_header("Content-Length", str(len(MODEL) * chunks))
        handler.end_headers()
        for _ in range(chunks):
            handler.wfile.write(MODEL)
            handler.wfile.flush()
            time.sleep(0.3)

    serve(server, "m_slow", slow)
    caplog.set_level(logging.INFO, logger="nolu_camera_sdk.inference.model_fetch")
    start = time.monotonic()
    model_file_path(ModelFile(slug="m_slow"))
    elapsed = time.monotonic() - start
    progress = [r.getMessage() for r in caplog.records if "%" in r.getMessage()]
    assert 1 <= len(progress) <= elapsed + 1, progress
    assert all("MiB (" in line and line.startswith(server.base) for line in progress)
