"""Archives placed in a model's folder: the member is unpacked whole or not at all (links skipped,
a name found twice refused, a member bounded like a download, a tar's stream and headers bounded while
other members beside the model are read past), several processes unpacking one
archive at once each load the whole model, and a damaged file in the cache is named with how to
get a fresh one."""

import hashlib
import subprocess
import sys
import tarfile

import numpy as np
import pytest

from inference.model_server import (BOMB_BYTES, MODEL, big_tar_gz, declared_tar_gz, method_for, onnx_model_bytes,
                                    tar_of, zip_of)
from limited_child import run_limited
from nolu_camera_sdk.inference import ModelFile, build_inference
from nolu_camera_sdk.inference import base
from nolu_camera_sdk.inference.base import model_file_path



@pytest.mark.parametrize("name, data, reason", [
    ("w.zip", b"this is not a zip archive", "cannot be read as a zip archive"),
    ("w.tar.gz", b"this is not a tar archive", "cannot be read as a tar archive"),
    ("w.zip", zip_of([("a/m.onnx", b"garbage"), ("b/m.onnx", MODEL)]), "ambiguous"),
    ("w.zip", zip_of([("m.onnx", b"<html>no model here</html>")]), "not a whole ONNX model"),
    ("w.zip", zip_of([("m.onnx", bytes(BOMB_BYTES))]), "inflates beyond"),
    ("w.tar.gz", tar_of([("m.onnx", bytes(BOMB_BYTES))]), "inflates beyond"),
    # Refused by the header alone: inflating the body would fail on what follows its first MiB.
    ("w.tar.gz", declared_tar_gz("m.onnx", 2 << 30), "inflates beyond"),
    ("w.tar.gz", declared_tar_gz("other.bin", 2 << 30), "inflates beyond"),
    # Another member that inflates a thousandfold: its header already says it is beyond the bound.
    ("w.tar.gz", tar_of([("other.bin", bytes(BOMB_BYTES)), ("m.onnx", MODEL)]), "other.bin declares"),
    ("w.zip", zip_of([("m.onnx", ("symlink", "../../model.onnx"))]), "downloads are turned off"),
    ("w.tar.gz", tar_of([("x", MODEL), ("m.onnx", ("hardlink", "x"))]), "downloads are turned off"),
], ids=["not-a-zip", "not-a-tar", "duplicate-member", "member-not-a-model", "zip-bomb", "tar-bomb",
        "tar-member-declaring-2-GiB", "tar-other-member-declaring-2-GiB", "tar-other-member-bomb", "zip-symlink",
        "tar-hardlink"])
def test_placed_archive_that_cannot_give_the_model(cache, monkeypatch, name, data, reason):
    monkeypatch.setattr(base, "_build_engine", lambda *args: pytest.fail("no engine without a model"))
    folder = cache / "models" / "m"
    folder.mkdir(parents=True)
    (folder / name).write_bytes(data)
    with pytest.raises(FileNotFoundError) as info:
        method_for(ModelFile(slug="m", archive_member="m.onnx")).warmup()
    message = str(info.value)
    assert reason in message and str(folder / "model.onnx") in message and "Traceback" not in message
    if "turned off" not in reason:  # links are skipped: the archive simply lacks the member
        assert str(folder / name) in message
    # The user's archive stays; nothing else is left.
    assert sorted(p.name for p in folder.iterdir()) == [name]


@pytest.mark.parametrize("archive", ["weights.zip", "weights.tar.gz"])
def test_placed_archive_gives_the_model_once(cache, archive):
    folder = cache / "models" / "m_ok"
    folder.mkdir(parents=True)
    members = [("readme.txt", b"r"), ("../../escape/m.onnx", MODEL)]
    (folder / archive).write_bytes(zip_of(members) if archive.endswith(".zip") else tar_of(members))
    f = ModelFile(slug="m_ok", archive_member="m.onnx")
    path = model_file_path(f)
    assert path.read_bytes() == MODEL and not (cache.parent / "escape").exists()
    assert sorted(p.name for p in folder.iterdir()) == sorted([archive, "model.onnx"])
    assert model_file_path(f) == path


# Beside the model, a file larger than the model may be (the row's 14 MB allow 37 MiB): the zip reads
# past it, the tar stream inflates it only to skip it.
@pytest.mark.parametrize("archive", ["w.zip", "w.tar.gz"])
def test_placed_archive_with_a_large_other_member_gives_the_model(cache, monkeypatch, archive):
    monkeypatch.setattr(base, "_build_engine", lambda path, *args: path)
    folder = cache / "models" / "m"
    folder.mkdir(parents=True)
    members = [("weights/other.bin", np.random.default_rng(0).bytes(40 << 20)), ("weights/m.onnx", MODEL)]
    (folder / archive).write_bytes(zip_of(members) if archive.endswith(".zip") else tar_of(members))
    method = method_for(ModelFile(slug="m", archive_member="m.onnx"))
    method.warmup()
    assert method._engine == str(folder / "model.onnx") and (folder / "model.onnx").read_bytes() == MODEL
    assert sorted(p.name for p in folder.iterdir()) == sorted([archive, "model.onnx"])


# tarfile holds a pax header in memory whole: one of 2 GiB, which the stream bound of a model without
# a catalogue size (4 GiB) would let through, is refused after its first MiB in a child that cannot
# hold it.
PAX_HEADER = r"""
import sys
import nolu_camera_sdk
from nolu_camera_sdk.inference import ModelFile
from nolu_camera_sdk.inference.base import model_file_path
nolu_camera_sdk.set_cache_dir(sys.argv[1])
try:
    model_file_path(ModelFile(slug="m", archive_member="m.onnx"))
except FileNotFoundError as e:
    print(e)
"""


def test_a_tar_member_header_is_bounded_in_memory(tmp_path):
    folder = tmp_path / "models" / "m"
    folder.mkdir(parents=True)
    (folder / "w.tar.gz").write_bytes(big_tar_gz("pax", 2 << 30, kind=tarfile.XHDTYPE, then=[("m.onnx", MODEL)]))
    done = run_limited(PAX_HEADER, str(tmp_path), timeout=60, address_space_gb=1.5)
    assert done.returncode == 0, done.stderr[-1500:]
    assert "one of its member headers holds more than 1048576 bytes" in done.stdout, (done.stdout, done.stderr[-1500:])
    assert sorted(p.name for p in folder.iterdir()) == ["w.tar.gz"]


UNPACK_AT_ONCE = r"""
import hashlib, os, sys, time
import onnxruntime
from nolu_camera_sdk import set_cache_dir
from nolu_camera_sdk.inference import ModelFile
from nolu_camera_sdk.inference.base import model_file_path

cache, me, trials, want = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
set_cache_dir(cache)
for trial in range(trials):
    # All processes start each trial together.
    open(os.path.join(cache, f"ready-{trial}-{me}"), "w").close()
    while sum(n.startswith(f"ready-{trial}-") for n in os.listdir(cache)) < 3:
        time.sleep(0.001)
    try:
        path = model_file_path(ModelFile(slug=f"t{trial}", archive_member="m.onnx"))
        onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
        whole = hashlib.sha256(open(path, "rb").read()).hexdigest() == want
        print(f"trial {trial}: {'ok' if whole else 'torn'}")
    except Exception as e:
        print(f"trial {trial}: {type(e).__name__}: {e}")
"""


def test_processes_unpacking_one_archive_at_once_each_load_the_whole_model(cache):
    trials = 5
    model = onnx_model_bytes(1 << 19)  # 2 MiB: unpacking takes long enough to overlap
    archive = zip_of([("m.onnx", model)])
    for trial in range(trials):
        folder = cache / "models" / f"t{trial}"
        folder.mkdir(parents=True)
        (folder / "w.zip").write_bytes(archive)
    want = hashlib.sha256(model).hexdigest()
    procs = [subprocess.Popen([sys.executable, "-c", UNPACK_AT_ONCE, str(cache), str(i), str(trials), want],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(3)]
    outputs = [p.communicate(timeout=120) for p in procs]
    for out, err in outputs:
        assert out.splitlines() == [f"trial {t}: ok" for t in range(trials)], err[-800:]
    for trial in range(trials):
        assert sorted(p.name for p in (cache / "models" / f"t{trial}").iterdir()) == ["model.onnx", "w.zip"]


def model_with(old: bytes, new: bytes) -> bytes:
    """MODEL with one string of its graph replaced by another of the same length: the structure stays whole."""
    assert len(old) == len(new) and MODEL.count(old) == 1
    return MODEL.replace(old, new)


# A cached file the engine cannot open: damaged (not a whole ONNX model), or whole in structure but
# refused by the engine, whose reason is given decoded with replacement. Either way the message names
# the file and how to get a fresh copy, and the file (perhaps the user's own) stays.
@pytest.mark.parametrize("data, words", [
    (b"<html>Moved</html>", ("damaged", "not an ONNX model")),
    (MODEL[: len(MODEL) - 10], ("damaged", "cut short")),
    (b"", ("damaged", "empty")),
    (model_with(b"\n\x01x\n\x01w", b"\n\x01x\n\x01q"), ("Node input 'q' is not",)),  # reads a value nothing makes
    (model_with(b"Add", b"A\xffd"), ("A\ufffdd",)),                       # an operator name that is no UTF-8
], ids=["foreign", "cut", "empty", "invalid-graph", "undecodable-reason"])
def test_a_cached_model_the_engine_cannot_open_is_named_with_how_to_get_a_fresh_one(cache, data, words):
    method = build_inference("lightstereo", "s-sceneflow-opt-256x512")
    path = cache / "models" / method._variant.files_to_download[0].slug / "model.onnx"
    path.parent.mkdir(parents=True)
    path.write_bytes(data)
    with pytest.raises(FileNotFoundError) as info:
        method.warmup()  # the ONNX Runtime engine
    message = str(info.value)
    assert str(path) in message and "delete it" in message.lower() and all(w in message for w in words), message
    assert "Traceback" not in message and info.value.__cause__ is not None  # the engine's own words stay reachable
    assert path.read_bytes() == data and method._engine is None
