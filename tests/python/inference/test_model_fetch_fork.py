"""Model lookups in a forked child: the parent's fetches in flight are not the child's (its lookup
finds the model or downloads it itself, into a temporary file of its own, and never touches the
parent's), and the child's own exit ends its fetches and removes their temporary files, also after
the parent has fetched. Each case runs in a child process of its own (which forks), against a local
HTTPS server that trickles the parent's download for minutes."""

import os

import pytest

from inference.model_server import MODEL, ModelServer, onnx_model_bytes, trickle
from limited_child import run_limited

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SLUG = "m_fork"

PRELUDE = r"""
import os, sys, threading, time
sys.path.insert(0, sys.argv[1])
os.environ.pop("NOLU_CAMERA_SDK_NO_DOWNLOAD", None)
import nolu_camera_sdk
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
from nolu_camera_sdk.inference import ModelFile, model_fetch
from nolu_camera_sdk.inference.base import model_file_path
cache, ca_file, base = sys.argv[2], sys.argv[3], sys.argv[4]
nolu_camera_sdk.set_cache_dir(cache)
model_fetch.CA_FILE = ca_file
model_fetch.TIMEOUT = 5.0
folder = os.path.join(cache, "models", "m_fork")

def parts():
    return sorted(n for n in os.listdir(folder) if n.endswith(".part")) if os.path.isdir(folder) else []

def download_in_background(slug):
    # A daemon thread's lookup; returns once its temporary file has bytes in it.
    threading.Thread(target=model_file_path, args=(ModelFile(slug=slug),), daemon=True).start()
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if any(os.stat(os.path.join(folder, p)).st_size > 0 for p in parts()):
            return
        time.sleep(0.02)
    raise SystemExit("no download started")
"""

# The parent downloads slowly; the child, forked meanwhile, looks the same model up from a source that
# answers at once. Its lookup must not wait for the parent's (which has no thread in the child), must
# leave the parent's temporary file alone, and places the model.
CHILD_LOOKS_UP = PRELUDE + r"""
model_fetch.MODEL_URLS = {"m_fork": base + "/slow/model.onnx"}
download_in_background("m_fork")
(parents_part,) = parts()
inode = os.stat(os.path.join(folder, parents_part)).st_ino
pid = os.fork()
if pid == 0:
    model_fetch.MODEL_URLS = {"m_fork": base + "/fast/model.onnx"}
    found = model_file_path(ModelFile(slug="m_fork"))
    print("child found", os.path.basename(found), os.path.getsize(found), flush=True)
    still = os.path.join(folder, parents_part)
    print("parent's file kept:", os.path.exists(still) and os.stat(still).st_ino == inode, flush=True)
    sys.exit(0)
print("child status", wait_child(pid), flush=True)
print("parent's file after the child:", parts() == [parents_part], flush=True)
"""  # the parent's exit ends its download, which removes its file

# The parent fetches once (that registers its exit hook), then a forked child downloads in a daemon
# thread and exits meanwhile: the child's exit must end that download and remove its file.
CHILD_EXITS = PRELUDE + r"""
model_fetch.MODEL_URLS = {"m_fork": base + "/slow/model.onnx", "m_first": base + "/fast/model.onnx"}
model_file_path(ModelFile(slug="m_first"))
pid = os.fork()
if pid == 0:
    download_in_background("m_fork")
    print("child downloading", parts(), flush=True)
    sys.exit(0)
print("child status", wait_child(pid), flush=True)
print("left:", parts(), flush=True)
"""


@pytest.fixture(scope="module")
def server(certificate):
    s = ModelServer(*certificate)
    s.routes["/slow/model.onnx"] = trickle(onnx_model_bytes(1 << 16), 256, 0.05)  # about a minute
    s.routes["/fast/model.onnx"] = MODEL
    yield s
    s.server.shutdown()


def run(server, certificate, tmp_path, script):
    proc = run_limited(script, TESTS_DIR, str(tmp_path), str(certificate[0]), server.base, timeout=90)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return proc.stdout


def test_child_looks_up_a_model_the_parent_is_downloading(server, certificate, tmp_path):
    out = run(server, certificate, tmp_path, CHILD_LOOKS_UP)
    assert f"child found model.onnx {len(MODEL)}" in out, out
    assert "parent's file kept: True" in out and "child status 0\n" in out, out
    assert "parent's file after the child: True" in out, out
    assert sorted(os.listdir(tmp_path / "models" / SLUG)) == ["model.onnx"]


def test_child_exit_ends_its_download_after_the_parent_fetched(server, certificate, tmp_path):
    out = run(server, certificate, tmp_path, CHILD_EXITS)
    assert "child downloading ['." in out and "child status 0\n" in out, out
    assert "left: []" in out, out
