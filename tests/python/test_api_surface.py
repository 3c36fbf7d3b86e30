"""The package describes itself: a docstring on every public name, signatures that
inspect and help() can read, the version, the lazily exported names in dir(), and
one-line reprs of the objects a user prints first."""

from __future__ import annotations

import importlib
import inspect
import pkgutil
import subprocess
import sys
import types
from importlib import metadata

import numpy as np
import pytest

import nolu_camera_sdk

# Private modules whose public names users meet (the README's image writers, the
# control records and descriptors, the runtime's event and queue, the synthetic
# live source of the tests and benchmarks).
_PRIVATE_BUT_USED = {"_imageio", "_controls", "_runtime", "_synthetic"}


def _modules() -> list[str]:
    names = [nolu_camera_sdk.__name__]
    for info in pkgutil.walk_packages(nolu_camera_sdk.__path__, nolu_camera_sdk.__name__ + "."):
        parts = info.name.split(".")[1:]
        if parts[-1] == "libnolu_runtime":
            continue
        if any(p.startswith("_") for p in parts) and parts[-1] not in _PRIVATE_BUT_USED:
            continue
        names.append(info.name)
    return names


MODULES = _modules()


def _public_members(module_name: str):
    """(qualified name, object, kind) of the module's own public functions and classes
    and of those classes' own public methods and properties."""
    module = importlib.import_module(module_name)
    for name, value in sorted(vars(module).items()):
        if name.startswith("_") or inspect.ismodule(value):
            continue
        if not (getattr(value, "__module__", "") or "").startswith("nolu_camera_sdk"):
            continue
        if getattr(value, "__module__", "") != module_name and module_name != nolu_camera_sdk.__name__:
            continue  # re-exports are checked where they are defined
        if inspect.isclass(value):
            yield f"{module_name}.{name}", value, "class"
            for attr, member in vars(value).items():
                if attr.startswith("_"):
                    continue
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                if isinstance(member, property):
                    yield f"{module_name}.{name}.{attr}", member, "property"
                elif callable(member) and not inspect.isclass(member):
                    yield f"{module_name}.{name}.{attr}", getattr(value, attr), "method"
        elif callable(value):
            yield f"{module_name}.{name}", value, "function"


def _doc_text(obj, kind: str) -> str:
    doc = (obj.__doc__ if kind == "property" else inspect.getdoc(obj)) or ""
    lines = [line for line in doc.strip().splitlines() if line.strip()]
    # A typed signature line alone (what pybind11 writes when nobody documented
    # the function) is not a description.
    if lines and kind in ("function", "method") and lines[0].startswith(obj.__name__ + "("):
        lines = lines[1:]
    return "\n".join(lines)


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_name_has_a_docstring(module_name):
    undocumented = [q for q, obj, kind in _public_members(module_name) if not _doc_text(obj, kind)]
    assert undocumented == []


def _constructible(cls) -> bool:
    # Classes that Python code cannot build (handles the package hands out) keep
    # pybind11's refusing __init__, which has no signature.
    return not isinstance(cls.__init__, types.WrapperDescriptorType)


@pytest.mark.parametrize("module_name", MODULES)
def test_every_public_callable_has_a_signature(module_name):
    failing = []
    for qualified, obj, kind in _public_members(module_name):
        if kind == "property" or (kind == "class" and not _constructible(obj)):
            continue
        try:
            inspect.signature(obj)
        except (TypeError, ValueError) as exc:
            failing.append(f"{qualified}: {exc}")
    assert failing == []


@pytest.mark.parametrize(
    "target, expected",
    [
        ("DepthPipeline", "(source=None, *, inference=None, enable_raw=False, enable_rectified=False, "
                          "enable_disparity=False, enable_depth=True, enable_cloud=False, max_output_queue=4, "
                          "pipeline_depth=2, output_drop_policy='drop_oldest', photo_mode=False)"),
        ("DepthPipeline.get", "(self, timeout=None)"),
        ("DepthPipeline.seek", "(self, *, monotonic_ns=None, utc_ns=None, relative_us=None, fraction=None)"),
        ("MkvSource", "(path, *, pace=True, pause_at_end=True)"),
        ("write_ply", "(path, points, colors=None)"),
        ("Queue", "(maxsize=0)"),
    ],
)
def test_signatures_name_the_real_parameters(target, expected):
    from nolu_camera_sdk import DepthPipeline, _imageio, _runtime
    from nolu_camera_sdk.sources import MkvSource

    scope = {"DepthPipeline": DepthPipeline, "MkvSource": MkvSource, "write_ply": _imageio.write_ply,
             "Queue": _runtime.Queue}
    head, _, rest = target.partition(".")
    obj = getattr(scope[head], rest) if rest else scope[head]
    assert str(inspect.signature(obj)) == expected


def test_a_bound_method_drops_only_the_instance():
    from nolu_camera_sdk._runtime import Queue

    assert str(inspect.signature(Queue(2).put)) == "(item, block=True, timeout=None)"


def test_help_shows_the_signature_and_the_description_once():
    from nolu_camera_sdk import DepthPipeline

    doc = DepthPipeline.get.__doc__
    assert DepthPipeline.get.__text_signature__ == "(self, timeout=None)"
    assert "seconds" in doc and "--" not in doc.splitlines()[0]


def test_version_comes_from_the_package_metadata():
    assert nolu_camera_sdk.__version__ == metadata.version("nolu-camera-sdk")


@pytest.mark.parametrize(
    "package, names",
    [
        ("nolu_camera_sdk", ["DepthPipeline", "get_cache_dir", "set_cache_dir"]),
        ("nolu_camera_sdk.sources", ["CameraSource", "MkvSource"]),
        ("nolu_camera_sdk.engines", ["OnnxEngine", "OpenVINOEngine", "list_available_eps"]),
    ],
)
def test_dir_lists_the_lazy_names_without_loading_them(package, names):
    # A fresh interpreter: in this one the lazy names may have been loaded already.
    code = (
        f"import sys, {package} as p\n"
        "before = set(sys.modules)\n"
        f"listed = [n for n in {names!r} if n in dir(p)]\n"
        "print(listed, sorted(set(sys.modules) - before))\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120, check=True)
    assert out.stdout.strip() == f"{names!r} []"


# ---- one-line reprs


def test_a_packet_prints_shapes_and_dtypes_not_numbers():
    from nolu_camera_sdk.pipeline.types import FramePacket

    packet = FramePacket(frame_number=3, pts_us=120000, left=np.full((480, 640, 3), 7, np.uint8),
                         depth=np.full((256, 512), 1.25, np.float32))
    text = str(packet)
    assert "\n" not in text and len(text) < 400
    assert "left=<uint8 480x640x3>" in text and "depth=<float32 256x512>" in text
    assert "frame_number=3" in text and "disparity=None" in text and "1.25" not in text
    assert repr(packet) == text


@pytest.fixture(scope="module")
def recording(tmp_path_factory):
    from sources.mkv_files import needs_ffmpeg, write_recording  # noqa: F401
    from nolu_camera_sdk.sources.frame_source import _encode_jpeg

    if needs_ffmpeg.args[0]:
        pytest.skip("ffmpeg is not installed")
    image = np.zeros((48, 128, 3), np.uint8)
    return write_recording(tmp_path_factory.mktemp("mkv") / "short.mkv", [_encode_jpeg(image, 90)] * 3, fps=25)


def test_a_replay_says_what_where_and_in_what_state(recording):
    from nolu_camera_sdk.sources import MkvSource

    src = MkvSource(recording, pace=False)
    assert repr(src) == f"<MkvSource {str(recording)!r} 128x48 MJPG, frame 0/3, closed>"
    src.open()
    try:
        src.grab(timeout=5.0)
        assert repr(src) == f"<MkvSource {str(recording)!r} 128x48 MJPG, frame 1/3, playing>"
        src.pause()
        assert repr(src).endswith("frame 1/3, paused>")
    finally:
        src.close()


def test_a_pipeline_says_its_source_method_size_and_state():
    from nolu_camera_sdk import DepthPipeline
    from nolu_camera_sdk.inference import build_inference

    import fakes
    from calibration.fixtures import ideal_lens_payload
    from nolu_camera_sdk.calibration import Calibration

    src = fakes.ScriptedSource(10, calibration=Calibration.from_dict(ideal_lens_payload()))
    pipeline = DepthPipeline(src, inference=build_inference("sgbm", "256x512"))
    text = repr(pipeline)
    assert text == f"<DepthPipeline source={src!r} method='sgbm' canvas=256x512 stopped>"
    assert repr(DepthPipeline.__new__(DepthPipeline)) == "<DepthPipeline (not initialized)>"
