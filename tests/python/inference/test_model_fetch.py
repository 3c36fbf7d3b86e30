"""Model files fetched into the cache folder from a local HTTPS server: plain files and archive
members, checksums, replies that are not the model, the speed floor, redirects, the size cap,
progress lines, an unwritable cache, partial files nobody writes (and those somebody writes, also
from another PID namespace), a partial file removed from under a download, one download per process
and turning downloads off."""

import hashlib
import logging
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

from inference.model_server import (BOMB_BYTES, MODEL, ModelServer, declared_tar_gz, lock_part, method_for, tar_of,
                                   trickle, zip_of)
from nolu_camera_sdk.inference import ModelFile, build_inference
from nolu_camera_sdk.inference import base, model_fetch
from nolu_camera_sdk.inference.base import model_file_path
from nolu_camera_sdk.inference.registry import _REGISTRY

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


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
    monkeypatch.setattr(model_fetch, "TIMEOUT", 2.0)
    return _server


def serve(server, slug, body, archive=False):
    """Routes the slug's download to `body` (an archive "<slug>.zip" when `archive` is true, or the
    archive name given) and returns the address."""
    name = (archive if isinstance(archive, str) else f"{slug}.zip") if archive else None
    return server.serve(model_fetch.MODEL_URLS, slug, body, name)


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


@pytest.mark.parametrize("archive", ["cre_m.zip", "cre_m.tar.gz"])
def test_archive_member_is_extracted_and_nothing_leaves_the_folder(server, cache, archive):
    members = [("readme.txt", b"r"), ("../../escape/cre_m.onnx", MODEL), ("other.onnx", b"o")]
    serve(server, "cre_m", zip_of(members) if archive.endswith(".zip") else tar_of(members), archive)
    path = model_file_path(ModelFile(slug="cre_m", filename="model.onnx", archive_member="cre_m.onnx"))
    assert path.read_bytes() == MODEL
    # Only the member, by its last name component, in the model's folder; the archive is gone.
    assert folder_listing(cache) == ["models", "models/cre_m", "models/cre_m/model.onnx"]
    assert not (cache.parent / "escape").exists()


def drop_mid_body(handler):
    """Announces the whole model, sends 100 bytes and hangs up."""
    handler.send_body(200, MODEL[:100], length=len(MODEL))  # then the connection closes


def close_half_way(handler):
    """A body without a length, ended by closing the connection half-way through the model."""
    handler.send_response(200)
    handler.send_header("Connection", "close")
    handler.end_headers()
    handler.wfile.write(MODEL[:len(MODEL) // 2])
    handler.close_connection = True


def redirect_to_http(handler):
    """Redirects to the same server over plain http."""
    handler.send_response(302)
    handler.send_header("Location", f"http://127.0.0.1:{handler.server.server_address[1]}/m/model.onnx")
    handler.send_header("Content-Length", "0")
    handler.end_headers()


HTML = b"<!DOCTYPE html><html><head><title>Sign in</title></head><body>Please sign in</body></html>"
BOMB = bytes(BOMB_BYTES)


@pytest.mark.parametrize("body, sha256, archive, reason", [
    (MODEL, "0" * 64, False, "SHA-256 mismatch"),
    (drop_mid_body, None, False, "bytes remaining"),
    (redirect_to_http, None, False, "redirected to http://127.0.0.1"),
    (lambda h: h.send_body(404, b"missing"), None, False, "HTTP status 404"),
    (lambda h: h.send_body(200, HTML), None, False, "not a whole ONNX model"),
    (lambda h: h.send_body(200, MODEL, length=len(MODEL) // 2), None, False, "cut short"),
    (close_half_way, None, False, "cut short"),
    (zip_of([("other.onnx", MODEL)]), None, True, "holds no file named 'm.onnx'"),
    (zip_of([("m.onnx", ("symlink", "../../../etc/passwd")), ("x", MODEL)]), None, True, "holds no file named"),
    (tar_of([("m.onnx", ("symlink", "x")), ("x", MODEL)]), None, "m.tar.gz", "holds no file named"),
    (zip_of([("a/m.onnx", b"garbage"), ("b/m.onnx", MODEL)]), None, True, "ambiguous"),
    (zip_of([("m.onnx", HTML)]), None, True, "not a whole ONNX model"),
    (zip_of([("m.onnx", BOMB)]), None, True, "inflates beyond"),
    (tar_of([("m.onnx", BOMB)]), None, "m.tar.gz", "inflates beyond"),
    (declared_tar_gz("m.onnx", 2 << 30), None, "m.tar.gz", "inflates beyond"),
    (b"not a zip file", None, True, "cannot be read as a zip archive"),
], ids=["wrong-checksum", "dropped-mid-body", "redirect-to-http", "404", "html-page", "short-content-length",
        "close-delimited-cut", "member-missing", "zip-symlink-member", "tar-symlink-member", "duplicate-member",
        "member-not-a-model", "zip-bomb", "tar-bomb", "tar-declaring-2-GiB", "not-an-archive"])
def test_failed_download_names_address_reason_and_place(server, cache, warm_up, body, sha256, archive, reason):
    f = ModelFile(slug="m", archive_member="m.onnx" if archive else None)
    url = serve(server, "m", body, archive)
    if sha256:
        model_fetch.MODEL_SHA256["m"] = sha256
    with pytest.raises(FileNotFoundError) as info:
        warm_up(f)
    message = str(info.value)
    assert url in message and reason in message and str(cache / "models" / "m" / "model.onnx") in message
    assert "Traceback" not in message and "\nAt:" not in message
    # No partial or unchecked file is left to look like a model (or an archive) later.
    assert folder_listing(cache) == ["models", "models/m"]


@pytest.fixture
def built_engines(monkeypatch):
    """Model paths the neural base built engines for (no runtime is loaded)."""
    paths = []
    monkeypatch.setattr(base, "_build_engine", lambda path, *args: paths.append(path) or object())
    return paths


@pytest.fixture
def warm_up(built_engines):
    """Warms a method up whose row names the given model file (a 14 MB row)."""
    return lambda model_file: method_for(model_file).warmup()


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
    serve(server, "m_slow", trickle(MODEL, len(MODEL) // 8 + 1, 0.3))
    caplog.set_level(logging.INFO, logger="nolu_camera_sdk.inference.model_fetch")
    start = time.monotonic()
    model_file_path(ModelFile(slug="m_slow"))
    elapsed = time.monotonic() - start
    progress = [r.getMessage() for r in caplog.records if "%" in r.getMessage()]
    assert 1 <= len(progress) <= elapsed + 1, progress
    assert all("MiB (" in line and line.startswith(server.base) for line in progress)


@pytest.mark.parametrize("behaviour, progress_lines", [
    (trickle(MODEL, 64, 0.25), True),            # 256 B/s: under the floor of 1 KiB/s
    (trickle(MODEL, len(MODEL), 30.0), False),   # headers, then nothing
], ids=["trickling", "stalled"])
def test_slow_server_fails_by_the_speed_floor(server, cache, caplog, behaviour, progress_lines):
    url = serve(server, "m_trickle", behaviour)
    caplog.set_level(logging.INFO, logger="nolu_camera_sdk.inference.model_fetch")
    with pytest.raises(FileNotFoundError) as info:
        model_file_path(ModelFile(slug="m_trickle"))
    assert url in str(info.value) and "too slow" in str(info.value)
    assert folder_listing(cache) == ["models", "models/m_trickle"]
    # A line only when bytes came: a stalled reply logs none.
    progress = [r.getMessage() for r in caplog.records if "%" in r.getMessage()]
    assert bool(progress) == progress_lines, progress


def test_unwritable_cache_names_the_model_and_what_to_do(server, cache):
    import nolu_camera_sdk

    blocker = cache / "not-a-folder"
    blocker.write_bytes(b"")
    nolu_camera_sdk.set_cache_dir(blocker)  # no folder can be made under a file
    url = serve(server, "m_ro", MODEL)
    with pytest.raises(FileNotFoundError) as info:
        model_file_path(ModelFile(slug="m_ro"))
    message = str(info.value)
    assert url in message and str(blocker / "models" / "m_ro" / "model.onnx") in message
    assert "set_cache_dir" in message and "Traceback" not in message
    assert server.requests == []


# A writer in another PID namespace (or on another host sharing the cache): the pid in its file's name
# means nothing here, its lock does. It writes half a model, waits for a line, writes the rest and
# puts the model in place.
OTHER_WRITER = r"""
import os, sys
sys.path.insert(0, sys.argv[1])
from inference.model_server import MODEL, lock_part
part, final = sys.argv[2], sys.argv[3]
with open(part, "xb") as f:
    lock_part(f)
    f.write(MODEL[:100])
    f.flush()
    print("writing", flush=True)
    sys.stdin.readline()
    f.write(MODEL[100:])
    f.flush()
    try:
        os.replace(part, final)
        print("placed", flush=True)
    except OSError as e:
        print(f"{type(e).__name__}: {e}", flush=True)
"""


def dead_pid():
    ended = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    return int(ended.stdout)


@pytest.mark.parametrize("model_whole", [False, True], ids=["model-missing", "model-whole"])
def test_partial_files_are_removed_when_nobody_writes_them(server, cache, model_whole):
    folder = cache / "models" / "m_left"
    folder.mkdir(parents=True)
    pid = dead_pid()
    # Nobody writes these: a killed process's (of any pid, this one's too), of a download or an archive.
    left = [folder / f".model.onnx.{pid}-0.part", folder / f".m_left.zip.{pid}-3.part",
            folder / f".model.onnx.{os.getpid()}-999999.part"]
    for p in left:
        p.write_bytes(b"partial")
    # Written now, by another thread of this process and by a process whose pid is dead here.
    held = folder / f".model.onnx.{os.getpid()}-999998.part"
    mine = open(held, "xb")
    lock_part(mine)
    theirs = folder / f".model.onnx.{pid}-1.part"
    writer = subprocess.Popen([sys.executable, "-c", OTHER_WRITER, TESTS_DIR, str(theirs), str(folder / "model.onnx")],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "writing\n", writer.stderr.read()
        if model_whole:
            (folder / "model.onnx").write_bytes(MODEL)
        serve(server, "m_left", MODEL)
        assert model_file_path(ModelFile(slug="m_left")).read_bytes() == MODEL
        assert sorted(p.name for p in folder.iterdir()) == sorted([held.name, theirs.name, "model.onnx"])
        out, err = writer.communicate("go\n", timeout=20)
    finally:
        writer.kill()
        mine.close()
    assert out == "placed\n", err[-1500:]  # its file was left to it, whole
    assert (folder / "model.onnx").read_bytes() == MODEL
    assert server.requests == ([] if model_whole else ["/m_left/model.onnx"])


@pytest.mark.parametrize("meanwhile", ["nothing", "another-process-places-it"])
def test_download_whose_partial_file_vanishes_still_ends_with_the_model(server, cache, meanwhile):
    serve(server, "m_gone", trickle(MODEL, len(MODEL) // 8 + 1, 0.1))
    folder = cache / "models" / "m_gone"
    removed = []

    def remove_partial_file():
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not removed:
            for p in folder.glob(".*.part") if folder.is_dir() else ():
                if p.stat().st_size > 0:
                    p.unlink()  # as a cleaner that misjudged it would
                    removed.append(p)
                    if meanwhile != "nothing":
                        (folder / "model.onnx").write_bytes(MODEL)
                    return
            time.sleep(0.01)

    remover = threading.Thread(target=remove_partial_file)
    remover.start()
    try:
        path = model_file_path(ModelFile(slug="m_gone"))
    finally:
        remover.join()
    assert removed and path.read_bytes() == MODEL
    assert folder_listing(cache) == ["models", "models/m_gone", "models/m_gone/model.onnx"]
    assert len(server.requests) == (2 if meanwhile == "nothing" else 1)


def test_one_download_per_file_in_a_process(server, cache):
    serve(server, "m_once", trickle(MODEL, len(MODEL) // 4 + 1, 0.1))
    paths, errors = [], []

    def look_up():
        try:
            paths.append(model_file_path(ModelFile(slug="m_once")))
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=look_up) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and len(paths) == 3 and paths[0].read_bytes() == MODEL
    assert server.requests == ["/m_once/model.onnx"]


def test_lookup_from_a_progress_handler_while_two_threads_download(server, cache):
    # Two threads download at once, and a handler of the progress lines (run on a downloading thread,
    # between its transfer's steps) downloads another model: no exchange waits for another.
    serve(server, "m_a", trickle(MODEL, len(MODEL) // 4 + 1, 0.4))
    serve(server, "m_b", trickle(MODEL, len(MODEL) // 4 + 1, 0.4))
    serve(server, "m_nested", MODEL)
    nested, errors = [], []

    class LooksUp(logging.Handler):
        def emit(self, record):
            if "%" in record.getMessage() and not nested:
                nested.append(model_file_path(ModelFile(slug="m_nested")))

    def look_up(slug):
        try:
            model_file_path(ModelFile(slug=slug))
        except Exception as e:  # reported below
            errors.append(e)

    logger = logging.getLogger("nolu_camera_sdk.inference.model_fetch")
    handler, level = LooksUp(), logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        threads = [threading.Thread(target=look_up, args=(slug,)) for slug in ("m_a", "m_b")]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)
    assert errors == [] and len(nested) == 1 and nested[0].read_bytes() == MODEL
    assert all((cache / "models" / slug / "model.onnx").read_bytes() == MODEL for slug in ("m_a", "m_b"))


# A process that cannot judge or remove another user's partial file still gets the model. Root
# without the capabilities that override file permissions stands for an ordinary user here (the
# interpreter's own files may be closed to other users).
NO_DAC = "-dac_override,-dac_read_search,-fowner"
LOOKUP = r"""
import logging, sys
logging.basicConfig(level=logging.WARNING, format="%(levelname)s %(message)s")
import nolu_camera_sdk
from nolu_camera_sdk.inference import ModelFile
from nolu_camera_sdk.inference.base import model_file_path
nolu_camera_sdk.set_cache_dir(sys.argv[1])
print(model_file_path(ModelFile(slug="m_other")).read_bytes() == b"model", flush=True)
"""


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("setpriv"), reason="needs root and setpriv")
@pytest.mark.parametrize("case", ["unreadable-part", "read-only-folder"])
def test_a_partial_file_this_process_cannot_judge_or_remove_is_left_and_the_model_still_found(cache, case):
    folder = cache / "models" / "m_other"
    folder.mkdir(parents=True)
    (folder / "model.onnx").write_bytes(b"model")
    part = folder / ".model.onnx.1-0.part"
    part.write_bytes(b"partial")
    if case == "unreadable-part":
        os.chown(part, 65534, 65534)  # another user's, closed to others
        part.chmod(0o600)
    else:
        os.chown(folder, 65534, 65534)  # readable and lockable, but in a folder of another user's
        folder.chmod(0o755)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), NOLU_CAMERA_SDK_NO_DOWNLOAD="1")
    done = subprocess.run(["setpriv", f"--inh-caps={NO_DAC}", f"--bounding-set={NO_DAC}", sys.executable, "-c",
                           LOOKUP, str(cache)], capture_output=True, text=True, timeout=60, env=env)
    assert done.stdout == "True\n", done.stderr[-2000:]
    assert part.exists()
    if case == "read-only-folder":
        assert "cannot remove" in done.stderr and "Permission denied" in done.stderr
    else:
        assert done.stderr == ""
