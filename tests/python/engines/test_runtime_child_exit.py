"""The exit of a child forked by a process that loaded an inference runtime through the kit's engine.
The child skips the runtime's own C++ teardown (it would wait for the parent's threads) and nothing
more: exit handlers of libraries it loads afterwards run, C streams are written out without taking
their locks (a thread blocked in C stdio keeps its stream's), and the child's exit status is kept,
whether it forked from the main thread or from a plain Python thread. Each runtime runs in a fresh
interpreter that forks one child per case; the children run together, each with a time limit."""

import os
from concurrent.futures import ThreadPoolExecutor

import pytest

from limited_child import run_limited

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

SCRIPT = r"""
import ctypes, os, sys, threading, time
sys.path.insert(0, sys.argv[1])
import numpy as np
from engines import onnx_models
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
runtime, folder, atexit_lib, static_lib = sys.argv[2:6]
libc = ctypes.CDLL(None)
libc.fdopen.restype = ctypes.c_void_p
libc.fdopen.argtypes = [ctypes.c_int, ctypes.c_char_p]
libc.getc.argtypes = [ctypes.c_void_p]


def case_library(name, lib):
    # Loaded in the child, after the runtime: its exit handler writes a file.
    os.environ["PROBE_FILE"] = os.path.join(folder, name)
    ctypes.CDLL(lib)
    sys.exit(3)


def case_blocked_reader():
    # A thread blocked in getc() holds its C stream's lock while the child exits.
    r, w = os.pipe()
    stream = libc.fdopen(r, b"r")
    threading.Thread(target=libc.getc, args=(stream,), daemon=True).start()
    time.sleep(0.2)
    sys.exit(3)


def case_buffered_printf():
    libc.printf(b"printed without a newline")  # sits in C stdout's buffer (a file: fully buffered)
    sys.exit(3)


CASES = {
    "atexit library": lambda: case_library("atexit", atexit_lib),
    "static destructor library": lambda: case_library("static", static_lib),
    "blocked C reader": case_blocked_reader,
    "buffered printf": case_buffered_printf,
    "exit": lambda: sys.exit(3),
    "end of script": lambda: None,  # falls off the end of the child's code: status 0
}


def fork_cases(names):
    # One child per case, its stdout a file of its own; the children run together.
    pids = {}
    for name in names:
        sys.stdout.flush()
        pid = os.fork()
        if pid == 0:
            out = os.open(os.path.join(folder, name + ".out"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC)
            os.dup2(out, 1)
            try:
                CASES[name]()
            except SystemExit:
                raise
            except BaseException as e:
                print("case raised", type(e).__name__, e, flush=True)
                os._exit(99)
            sys.exit(0)
        pids[name] = pid
    return pids


def fork_from_thread():
    # A plain Python thread forks; in the child it is the only thread, and its end ends the process.
    result = {}
    def body():
        pid = os.fork()
        if pid == 0:
            sys.exit(3)  # ends the thread, as SystemExit does in any thread
        result["pid"] = pid
    t = threading.Thread(target=body)
    t.start()
    t.join()
    return result["pid"]


baseline = wait_child(fork_from_thread(), 30)  # what the same fork gives without a runtime loaded
path = onnx_models.scale_shift(folder)
loaded = []
if "onnx-cpu" in runtime:
    from nolu_camera_sdk.engines.ort_runner import OnnxEngine
    loaded.append(OnnxEngine(path))
if "openvino-cpu" in runtime:  # after ONNX Runtime when both: its teardown is skipped too
    from nolu_camera_sdk.engines.ov_runner import OpenVINOEngine
    loaded.append(OpenVINOEngine(path, do_models_cache=False))
x = np.zeros((1, 3, 4, 6), np.float32)
for engine in loaded:
    engine.submit(x).result(10)
pids = fork_cases(list(CASES))
pids["thread fork"] = fork_from_thread()
for name, pid in pids.items():
    print(f"{name}: {wait_child(pid, 30)}", flush=True)
print("baseline thread fork:", baseline, flush=True)
print("parent engine:", " ".join(str(engine.submit(x).result(10).shape) for engine in loaded), flush=True)
for engine in loaded:
    engine.shutdown()
"""


def runtimes(*variants):
    """The variants to run here: OpenVINO's are left out under AddressSanitizer (it cannot load there)."""
    return [v for v in variants if not ("openvino-cpu" in v and os.environ.get("NOLU_SKIP_OPENVINO"))]


def run_each(script, variants, folder, *args):
    """`script` once per runtime variant, each in a fresh interpreter of its own, all at once."""
    def run(variant):
        (folder / variant).mkdir()
        return run_limited(script, TESTS_DIR, variant, str(folder / variant), *args, timeout=150)
    with ThreadPoolExecutor(len(variants)) as pool:
        return dict(zip(variants, pool.map(run, variants)))


def child_exits(folder, variant, proc):
    statuses = dict(line.rsplit(": ", 1) for line in proc.stdout.splitlines() if ": " in line)
    written = {name: (folder / variant / name).read_text() if (folder / variant / name).exists() else None
               for name in ("atexit.atexit", "static.static", "buffered printf.out")}
    return proc.returncode, statuses, written


def test_forked_child_exit_after_a_runtime_loaded(tmp_path, exit_libraries):
    variants = runtimes("onnx-cpu", "openvino-cpu", "onnx-cpu+openvino-cpu")
    runs = run_each(SCRIPT, variants, tmp_path, exit_libraries["atexit"], exit_libraries["static"])
    got = {v: child_exits(tmp_path, v, p) for v, p in runs.items()}
    expected = {}
    for v in variants:
        statuses = {"atexit library": "3", "static destructor library": "3", "blocked C reader": "3",
                    "buffered printf": "3", "exit": "3", "end of script": "0",
                    # as the same fork ends without a runtime loaded
                    "thread fork": got[v][1].get("baseline thread fork"),
                    "baseline thread fork": got[v][1].get("baseline thread fork"),
                    "parent engine": " ".join(["(1, 3, 4, 6)"] * len(v.split("+")))}
        expected[v] = (0, statuses, {"atexit.atexit": "finished", "static.static": "finished",
                                     "buffered printf.out": "printed without a newline"})
    assert got == expected, {v: p.stderr[-2000:] for v, p in runs.items()}
    assert all(statuses["thread fork"] is not None for _, statuses, _ in got.values())


# The runtime loaded through the kit from three threads at once: the main thread, a plain Python thread
# and a frame callback on the synthetic camera's pump. Then a child forked from the main thread and one
# forked from a plain thread each end, with the status Python gives them.
CONCURRENT_SCRIPT = r"""
import os, sys, threading
sys.path.insert(0, sys.argv[1])
import numpy as np
from engines import onnx_models
from fork_child import WAIT_CHILD
exec(WAIT_CHILD)
from calibration.fixtures import stereo_payload
from nolu_camera_sdk.calibration import Calibration
from nolu_camera_sdk.sources._synthetic import SyntheticLiveSource
runtime, folder = sys.argv[2], sys.argv[3]
path = onnx_models.scale_shift(folder)
x = np.zeros((1, 3, 4, 6), np.float32)
together = threading.Barrier(3)
engines, errors = {}, []

def load(who):
    try:
        together.wait(20)
        if runtime == "onnx-cpu":
            from nolu_camera_sdk.engines.ort_runner import OnnxEngine
            engine = OnnxEngine(path)
        else:
            from nolu_camera_sdk.engines.ov_runner import OpenVINOEngine
            engine = OpenVINOEngine(path, do_models_cache=False)
        engines[who] = engine.submit(x).result(20).shape
        engine.shutdown()
    except BaseException as e:
        errors.append((who, repr(e)))

camera = SyntheticLiveSource(eye_size=(64, 48), fps=100, calibration=Calibration.from_dict(stereo_payload(width=64, height=48)))
camera.open()
def on_frame(raw):
    if "frame callback" not in engines and not errors:
        load("frame callback")
camera.add_fanout(on_frame)
plain = threading.Thread(target=load, args=("thread",))
plain.start()
load("main")
plain.join()
while "frame callback" not in engines and not errors:
    threading.Event().wait(0.01)
camera.close()
print("loaded:", sorted(engines.items()), errors, flush=True)

pid = os.fork()
if pid == 0:
    sys.exit(3)
print("main thread child:", wait_child(pid, 30), flush=True)
box = {}
def fork_here():
    child = os.fork()
    if child == 0:
        sys.exit(3)  # in a thread: ends the thread, and with it the child
    box["pid"] = child
t = threading.Thread(target=fork_here)
t.start()
t.join()
print("thread child:", wait_child(box["pid"], 30), flush=True)
"""


def test_runtime_loaded_from_three_threads_at_once(tmp_path):
    runs = run_each(CONCURRENT_SCRIPT, runtimes("onnx-cpu", "openvino-cpu"), tmp_path)
    shape = (1, 3, 4, 6)
    loaded = f"loaded: {sorted({'frame callback': shape, 'main': shape, 'thread': shape}.items())} []"
    wrong = {v: (p.returncode, p.stdout, p.stderr[-2000:]) for v, p in runs.items()
             if p.returncode != 0 or loaded not in p.stdout or "main thread child: 3\n" not in p.stdout
             or "thread child: 0\n" not in p.stdout}
    assert not wrong, wrong
