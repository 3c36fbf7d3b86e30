"""Model lookups in a forked child: the parent's fetches in flight are not the child's (its lookup
finds the model or downloads it itself, into a temporary file of its own, and never touches the
parent's), and the child's own exit ends its fetches and removes their temporary files, also after
the parent has fetched. A fork made by a log handler inside a download never goes on with that
download in the child, and a fork that lands while another thread downloads leaves the child able to
download (and to be interrupted). Each case runs in a child process of its own (which forks), against
a local HTTPS server that trickles the parent's download."""

import hashlib
import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from inference.model_server import MODEL, ModelServer, lightstereo_model_bytes, onnx_model_bytes, trickle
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
    s.routes["/progress/model.onnx"] = trickle(HOOKED_MODEL, 4096, 0.25)  # 3 s, progress lines from 1 s on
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


# A log handler of the download's logger forks, at its first progress line or at the line that opens the
# download, on the pipeline's warm-up thread or on the user's own thread; the forked child does not leave
# at once. The kit must never go on with the parent's download in the child (the parent's connection and
# temporary file are shared with it): on the warm-up thread the child ends as soon as the handler gives
# control back, with the status its code gave; on the user's thread its lookup fails, saying that the
# download was started in another process, and leaves the parent's temporary file alone (a lookup made
# afresh there works). The parent's download goes on: its model arrives whole (its SHA-256 is pinned) and
# nothing else stays in the folder.
HOOK_FORK = PRELUDE + r"""
import hashlib, logging
where, moment, lock, action, digest = sys.argv[5:10]
SLUG = "lightstereo_s_sceneflow_general_opt_256_512"  # the pipeline's default method's model
folder = os.path.join(cache, "models", SLUG)
model_fetch.MODEL_URLS = {SLUG: base + "/progress/model.onnx"}
model_fetch.MODEL_SHA256 = {SLUG: digest}

class ForkingHandler(logging.Handler):
    pid = None

    def createLock(self):
        # Python makes every handler's lock anew in a forked child, also the one the forking thread holds
        # around emit(), whose release then raises RuntimeError: a lockless handler shows the child's
        # status as its own code gave it.
        if lock == "lockless":
            self.lock = None
        else:
            super().createLock()

    def emit(self, record):
        line = record.getMessage()
        wanted = "%" in line if moment == "progress" else line.startswith("downloading")
        if self.pid is not None or not wanted:
            return
        (self.part,) = parts()
        self.inode = os.stat(os.path.join(folder, self.part)).st_ino
        sys.stdout.flush()
        self.pid = os.fork()
        if self.pid == 0:
            print("child forked on", threading.current_thread().name, flush=True)
            if action == "exit 7":
                sys.exit(7)
            if action == "raise":
                raise ValueError("raised in the forked child")

hook = ForkingHandler()
logger = logging.getLogger("nolu_camera_sdk.inference.model_fetch")
logger.addHandler(hook)
logger.setLevel(logging.INFO)
parent = os.getpid()
if where == "warm-up":
    import fakes
    from calibration.fixtures import stereo_payload
    from nolu_camera_sdk.calibration import Calibration
    from nolu_camera_sdk.pipeline.stereo_hub import DepthPipeline
    cal = Calibration.from_dict(stereo_payload(width=320, height=240))
    p = DepthPipeline(fakes.ScriptedSource(10, eye_size=(320, 240), calibration=cal))
    p.start()  # waits for the warm-up's download
    p.stop()
else:
    try:
        model_file_path(ModelFile(slug=SLUG))
    except Exception as e:
        if os.getpid() == parent:
            raise
        print("child's lookup:", type(e).__name__, e, flush=True)
        still = os.path.join(folder, hook.part)
        print("parent's file kept:", os.path.exists(still) and os.stat(still).st_ino == hook.inode, flush=True)
        again = model_file_path(ModelFile(slug=SLUG))  # the child's own lookup works
        with open(again, "rb") as f:
            print("child's own lookup", hashlib.sha256(f.read()).hexdigest(), flush=True)
        sys.exit(0)
print("child status", wait_child(hook.pid), flush=True)
with open(os.path.join(folder, "model.onnx"), "rb") as f:
    print("parent's model", hashlib.sha256(f.read()).hexdigest(), flush=True)
print("left:", parts(), flush=True)
"""

HOOKED_MODEL = lightstereo_model_bytes(48 << 10)

# (thread, moment, handler's lock, what the child's code does in the handler) -> the child's status
HOOK_CASES = {
    ("warm-up", "progress", "lockless", "return"): 0,
    ("warm-up", "progress", "lockless", "exit 7"): 7,
    ("warm-up", "progress", "lockless", "raise"): 1,
    ("warm-up", "first line", "lockless", "return"): 0,
    # Python's own logging raises in the child as the handler's lock is let go: status 1, with its traceback.
    ("warm-up", "progress", "locked", "return"): 1,
    ("user's thread", "progress", "lockless", "return"): 0,
    ("user's thread", "first line", "lockless", "return"): 0,
}


def run_all(runs):
    """Runs each of `runs` (name -> argument tuple for run_limited) at the same time; name -> CompletedProcess."""
    with ThreadPoolExecutor(len(runs)) as pool:
        done = {name: pool.submit(run_limited, *args, timeout=150) for name, args in runs.items()}
        return {name: future.result() for name, future in done.items()}


@pytest.fixture(scope="module")
def hook_forks(server, certificate, tmp_path_factory):
    """Every case of HOOK_CASES, run at the same time: case -> (CompletedProcess, cache folder)."""
    digest = hashlib.sha256(HOOKED_MODEL).hexdigest()
    caches = {case: tmp_path_factory.mktemp("hook") for case in HOOK_CASES}
    procs = run_all({case: (HOOK_FORK, TESTS_DIR, str(caches[case]), str(certificate[0]), server.base, *case, digest)
                     for case in HOOK_CASES})
    return {case: (procs[case], caches[case]) for case in HOOK_CASES}


@pytest.mark.parametrize("case", list(HOOK_CASES), ids=" / ".join)
def test_fork_in_a_download_log_handler(hook_forks, case):
    proc, cache = hook_forks[case]
    out, err = proc.stdout, proc.stderr[-3000:]
    assert proc.returncode == 0, err
    where, _, _, action = case
    if where == "warm-up":
        assert "child forked on nolu-pipeline-warmup" in out, (out, err)
        if action == "raise":
            assert "ValueError: raised in the forked child" in err, err
    else:
        assert "child's lookup: RuntimeError" in out and "started in another process" in out, (out, err)
        assert "parent's file kept: True" in out, (out, err)
        assert f"child's own lookup {hashlib.sha256(HOOKED_MODEL).hexdigest()}" in out, (out, err)
    assert f"child status {HOOK_CASES[case]}\n" in out, (out, err)
    assert f"parent's model {hashlib.sha256(HOOKED_MODEL).hexdigest()}" in out, (out, err)
    assert "left: []" in out, (out, err)
    assert sorted(os.listdir(cache / "models" / "lightstereo_s_sceneflow_general_opt_256_512")) == ["model.onnx"]


# The main thread forks while another thread makes the process's first download, a moment after that download
# began (a sweep over the first 10 ms after its temporary file appears: its TLS connection is being made, the
# TLS library's process-wide state set up). The child's own lookup must end within its time-out, and Ctrl-C
# must end it, whatever the parent's thread was doing in the TLS library at the fork. Each moment runs in a
# fresh interpreter, since only a process's first connection sets that state up.
FORK_AT_DOWNLOAD_START = PRELUDE + r"""
import signal
# Imported before the fork: Python's own per-module import lock, held by a thread importing at the fork,
# would be held for good in the child (a lookup imports the modules it reads settings from).
import logging, traceback, nolu_camera_sdk.cameras.vendor_lookup
what, delay = sys.argv[5], float(sys.argv[6])
child_route = "/fast/model.onnx" if what == "lookup" else "/slow/model.onnx"
model_fetch.MODEL_URLS = {"m_fork": base + "/slow/model.onnx", "m_child": base + child_route}

def receiving(slug):
    # True once a download of `slug` has bytes in its temporary file.
    where = os.path.join(cache, "models", slug)
    return os.path.isdir(where) and any(n.endswith(".part") and os.stat(os.path.join(where, n)).st_size > 0
                                        for n in os.listdir(where))

threading.Thread(target=model_file_path, args=(ModelFile(slug="m_fork"),), daemon=True).start()
deadline = time.monotonic() + 20
while not parts() and time.monotonic() < deadline:
    pass
time.sleep(delay)
pid = os.fork()
if pid == 0:
    try:
        found = model_file_path(ModelFile(slug="m_child"))
        sys.exit(0 if os.path.getsize(found) == int(sys.argv[7]) else 5)
    except KeyboardInterrupt:
        sys.exit(4)
    except FileNotFoundError as e:
        print("child's lookup failed:", e, file=sys.stderr, flush=True)
        sys.exit(3)
if what == "ctrl-c":
    deadline = time.monotonic() + 5
    while not receiving("m_child") and time.monotonic() < deadline:
        time.sleep(0.01)
    os.kill(pid, signal.SIGINT)
print("child status", wait_child(pid, timeout=10), flush=True)
"""

# Seconds after the parent's temporary file appears; denser where its first TLS connection is set up.
FORK_DELAYS = [0.0, 0.0005, 0.001, 0.00125, 0.0015, 0.00175, 0.002, 0.0025, 0.003, 0.004, 0.006, 0.010]


@pytest.mark.parametrize("what, status", [("lookup", 0), ("ctrl-c", 4)])
def test_child_forked_as_another_thread_starts_downloading(server, certificate, tmp_path, what, status):
    def trial(delay):
        cache = tmp_path / f"at-{delay}"
        return run_limited(FORK_AT_DOWNLOAD_START, TESTS_DIR, str(cache), str(certificate[0]), server.base, what,
                           str(delay), str(len(MODEL)), timeout=60)

    with ThreadPoolExecutor(4) as pool:
        procs = dict(zip(FORK_DELAYS, pool.map(trial, FORK_DELAYS)))
    wrong = {delay: (p.returncode, p.stdout[-200:], p.stderr[-1000:]) for delay, p in procs.items()
             if p.returncode != 0 or f"child status {status}\n" not in p.stdout}
    assert not wrong, wrong
