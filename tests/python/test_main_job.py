"""The main job (scripts/example.py) end to end at a small size: it makes the sample recording of the
known scene, replays it through the pipeline, writes the outputs and measures depth within the
tolerance that the README states."""

import os

import pytest

import example


@pytest.fixture(scope="module")
def small_run(tmp_path_factory):
    sample_dir = tmp_path_factory.mktemp("sample")
    results = example.run(example.parse_args(["--small", "--sample-dir", str(sample_dir)]))
    return sample_dir, results


def test_sample_recording_is_made_once_and_replayed_whole(small_run):
    sample_dir, results = small_run
    recording = sample_dir / "sample_stereo_small.mkv"
    assert recording.is_file()
    assert [p.name for p in sample_dir.iterdir() if p.name.endswith(".part.mkv")] == []
    sgbm = results[0]
    assert sgbm.method.startswith("sgbm") and sgbm.frames == example.SMALL_FRAMES
    # A second run reuses the recording instead of making it again.
    stamp = recording.stat().st_mtime_ns
    assert example.main(["--small", "--sample-dir", str(sample_dir)]) == 0
    assert recording.stat().st_mtime_ns == stamp


def test_depth_matches_the_known_scene(small_run):
    for result in small_run[1]:
        assert result.median_error <= example.DEPTH_TOLERANCE, result
        assert result.within > 0.8 and result.coverage > 0.6


def test_outputs_are_written(small_run):
    sample_dir, results = small_run
    files = results[0].files
    pngs = [f for f in files if f.endswith(".png")]
    assert len(pngs) == 2  # the first and the last frame
    ply = next(f for f in files if f.endswith(".ply"))
    with open(ply, "rb") as fh:
        header = fh.read(400).split(b"end_header\n")[0].decode()
    vertices = int(header.split("element vertex ")[1].split()[0])
    assert vertices > 0.5 * 256 * 455  # most of the canvas has a point
    for f in files:
        assert os.path.dirname(f) == str(sample_dir / "out")


def test_readme_tour_runs_as_written(small_run, tmp_path, monkeypatch):
    """The README's Python example, run on the small sample in place of the full one."""
    readme = open(os.path.join(os.path.dirname(example.HERE), "README.md"), encoding="utf-8").read()
    code = readme.split("```python\n", 1)[1].split("```", 1)[0]
    assert "sample/sample_stereo.mkv" in code
    assert "if not pipeline.is_running:" in code  # a pipeline that stopped by itself ends the loop
    code = code.replace("sample/sample_stereo.mkv", str(small_run[0] / "sample_stereo_small.mkv"))
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "README.md", "exec"), {})
    assert (tmp_path / "depth.png").stat().st_size > 0 and (tmp_path / "cloud.ply").stat().st_size > 0
