"""Ending a model download: Ctrl-C while a lookup downloads on the main thread, Ctrl-C during a
pipeline's start (the download runs in its warm-up thread), and stop() from another thread while
start() waits for that download, and the interpreter's exit while another thread downloads. Each runs
in a child process against a local HTTPS server that would trickle the model for minutes; each must
end the transfer and leave no partial file. And stop() while the warm-up unpacks a large member from
a placed archive."""

import os
import signal
import subprocess
import sys
import time

import pytest

from inference.model_server import MODEL, ModelServer, big_tar_gz, onnx_model_bytes, trickle

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SLUG = "lightstereo_s_sceneflow_general_opt_256_512"  # the pipeline's default method's model

PRELUDE = r"""
import os, sys, threading
sys.path.insert(0, sys.argv[1])
os.environ.pop("NOLU_CAMERA_SDK_NO_DOWNLOAD", None)
import nolu_camera_sdk
from nolu_camera_sdk.inference import ModelFile, model_fetch
from nolu_camera_sdk.inference.base import model_file_path
nolu_camera_sdk.set_cache_dir(sys.argv[2])
model_fetch.CA_FILE = sys.argv[3]
model_fetch.MODEL_URLS = {sys.argv[5]: sys.argv[4]}
model_fetch.TIMEOUT = 5.0

def pipeline():
    import fakes
    from calibration.fixtures import stereo_payload
    from nolu_camera_sdk.calibration import Calibration
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
    cal = Calibration.from_dict(stereo_payload(width=320, height=240))
    return DepthPipeline(fakes.ScriptedSource(10, eye_size=(320, 240), calibration=cal))
"""

CASES = {
    # Ctrl-C reaches the download on the main thread.
    "lookup": r"""
try:
    model_file_path(ModelFile(slug=sys.argv[5]))
except KeyboardInterrupt:
    print("interrupted", flush=True)
""",
    # Ctrl-C reaches start(), which waits for the warm-up thread's download.
    "start": r"""
p = pipeline()
try:
    p.start()
except KeyboardInterrupt:
    print("interrupted", flush=True)
p.stop()
""",
    # stop() from another thread ends the download that start() waits for.
    "stop": r"""
p = pipeline()
errors = []
def start():
    try:
        p.start()
    except Exception as e:
        errors.append(e)
t = threading.Thread(target=start)
t.start()
sys.stdin.readline()  # the parent says when the download is under way
p.stop()
t.join(10)
if not t.is_alive() and len(errors) == 1 and isinstance(errors[0], FileNotFoundError):
    print("stopped:", errors[0], flush=True)
""",
}


@pytest.fixture(scope="module")
def server(certificate):
    s = ModelServer(*certificate)
    yield s
    s.server.shutdown()


def wait_for_partial_file(folder, proc):
    """Waits until the child's download has written into its temporary file."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        if any(p.name.endswith(".part") and p.stat().st_size > 0 for p in folder.glob(".*")):
            return
        time.sleep(0.02)
    pytest.fail(f"no download started: {proc.communicate(timeout=5)}")


def run_during_download(server, certificate, tmp_path, script, line):
    """Runs `script` in a child that downloads the model from a server trickling it at 5 KiB/s
    (about a minute for the model); once the partial file is there, writes `line` to the child's
    stdin, or with no line sends it SIGINT. Returns (proc, stdout, stderr)."""
    server.routes["/slow/model.onnx"] = trickle(onnx_model_bytes(1 << 16), 256, 0.05)
    proc = subprocess.Popen([sys.executable, "-c", PRELUDE + script, TESTS_DIR, str(tmp_path),
                             str(certificate[0]), server.base + "/slow/model.onnx", SLUG],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_partial_file(tmp_path / "models" / SLUG, proc)
        if line is None:
            proc.send_signal(signal.SIGINT)
        else:
            proc.stdin.write(line)
            proc.stdin.flush()
        out, err = proc.communicate(timeout=20)  # a hang guard: the transfer alone would take a minute
    finally:
        proc.kill()
    return proc, out, err


@pytest.mark.parametrize("case", ["lookup", "start", "stop"])
def test_download_ends_and_leaves_nothing(server, certificate, tmp_path, case):
    folder = tmp_path / "models" / SLUG
    proc, out, err = run_during_download(server, certificate, tmp_path, CASES[case],
                                         "stop\n" if case == "stop" else None)
    assert proc.returncode == 0, err[-1500:]
    assert out.startswith("stopped:" if case == "stop" else "interrupted"), (out, err[-1500:])
    if case == "stop":
        assert "stopped before it finished" in out and SLUG in out
        assert "by hand" not in out  # nothing failed: the user stopped it
    assert list(folder.iterdir()) == [], (out, err[-3000:])


# The process exits while a download runs on another thread: Ctrl-C ends a start() whose pipeline
# nothing else refers to (so no stop() at exit waits for its warm-up), or the main thread ends while
# a daemon thread downloads. Either thread would be stopped for good as the interpreter tears down.
EXITS = {
    "interrupted start": "pipeline().start()\n",
    "daemon thread": "threading.Thread(target=model_file_path, args=(ModelFile(slug=sys.argv[5]),), daemon=True).start()\n"
                     "sys.stdin.readline()  # the parent says when the download is under way\n",
}


@pytest.mark.parametrize("case", list(EXITS))
def test_exit_during_download_leaves_nothing(server, certificate, tmp_path, case):
    folder = tmp_path / "models" / SLUG
    proc, out, err = run_during_download(server, certificate, tmp_path, EXITS[case],
                                         "exit\n" if case == "daemon thread" else None)
    assert proc.returncode == (0 if case == "daemon thread" else -signal.SIGINT), err[-1500:]
    assert list(folder.iterdir()) == [], (out, err[-3000:])


# stop() from another thread while the warm-up unpacks a large member that the method's row allows
# (a row of 20 GB) from an archive placed in the model's folder.
UNPACK = PRELUDE + r"""
from nolu_camera_sdk.inference import InferenceVariant, build_inference
method = build_inference("lightstereo", "s-sceneflow-opt-256x512")
row = method._variant
conf = dict(row.configurations)
conf["selector_meta"] = dict(conf["selector_meta"], size_mb=20000)
method._variant = InferenceVariant(slug=row.slug, label=row.label, configurations=conf,
                                   files_to_download=(ModelFile(slug=sys.argv[5], archive_member="m.onnx"),))
import fakes
from calibration.fixtures import stereo_payload
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
cal = Calibration.from_dict(stereo_payload(width=320, height=240))
p = DepthPipeline(fakes.ScriptedSource(10, eye_size=(320, 240), calibration=cal), inference=method)
""" + CASES["stop"].replace("p = pipeline()", "")


def test_stop_ends_unpacking_a_large_member(certificate, tmp_path):
    folder = tmp_path / "models" / "m_big"
    folder.mkdir(parents=True)
    # 16 GiB of zeros in 16 MB: inflating it all takes most of a minute.
    (folder / "w.tar.gz").write_bytes(big_tar_gz("m.onnx", 16 << 30))
    proc = subprocess.Popen([sys.executable, "-c", UNPACK, TESTS_DIR, str(tmp_path), str(certificate[0]),
                             "https://127.0.0.1:9/none", "m_big"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        wait_for_partial_file(folder, proc)
        proc.stdin.write("stop\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=20)  # a hang guard: the unpacking alone would take a minute
    finally:
        proc.kill()
    assert proc.returncode == 0, err[-1500:]
    assert out.startswith("stopped:") and "stopped before it finished" in out, (out, err[-1500:])
    assert [p.name for p in folder.iterdir()] == ["w.tar.gz"]


# The interpreter exits while a daemon thread unpacks a placed archive whose stream is millions of empty
# gzip members: walking them takes gzip seconds inside one read, past the exit's wait for fetches, so the
# interpreter ends that thread where it next asks for the GIL (a forced unwind through the unpacking).
EXIT_DURING_UNPACKING = PRELUDE + r"""
threading.Thread(target=model_file_path, args=(ModelFile(slug=sys.argv[5], archive_member="m.onnx"),),
                 daemon=True).start()
sys.stdin.readline()  # the parent says when the unpacking is under way
"""


def test_exit_during_a_long_unpacking(certificate, tmp_path):
    import gzip
    import io
    import tarfile

    folder = tmp_path / "models" / "m_walk"
    folder.mkdir(parents=True)
    head = io.BytesIO()
    with tarfile.open(fileobj=head, mode="w") as t:
        info = tarfile.TarInfo("m.onnx")
        info.size = len(MODEL)
        t.addfile(info, io.BytesIO(MODEL))
    # The member's header first, so the unpacking has begun (its temporary file exists) before the walk.
    (folder / "w.tar.gz").write_bytes(gzip.compress(head.getvalue()[:512]) + gzip.compress(b"") * 2_500_000 +
                                      gzip.compress(head.getvalue()[512:]))
    proc = subprocess.Popen([sys.executable, "-c", EXIT_DURING_UNPACKING, TESTS_DIR, str(tmp_path),
                             str(certificate[0]), "https://127.0.0.1:9/none", "m_walk"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 30  # the member's temporary file is made before the walk begins
        while not any(p.name.endswith(".part") for p in folder.iterdir()) and time.monotonic() < deadline:
            time.sleep(0.02)
        proc.stdin.write("exit\n")
        proc.stdin.flush()
        out, err = proc.communicate(timeout=60)
    finally:
        proc.kill()
    assert proc.returncode == 0 and "exception not rethrown" not in err, err[-1500:]
    # Its temporary file is gone, or the next lookup removes it (nobody writes it any more).
    (folder / "model.onnx").write_bytes(MODEL)
    import nolu_camera_sdk
    from nolu_camera_sdk.inference import ModelFile
    from nolu_camera_sdk.inference.base import model_file_path

    nolu_camera_sdk.set_cache_dir(tmp_path)
    try:
        model_file_path(ModelFile(slug="m_walk"))
    finally:
        nolu_camera_sdk.set_cache_dir(None)
    assert sorted(p.name for p in folder.iterdir()) == ["model.onnx", "w.tar.gz"]
