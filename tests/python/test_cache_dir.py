import pathlib

import pytest

import nolu_camera_sdk
from nolu_camera_sdk.cache_dir import get_cache_dir, set_cache_dir


def test_set_and_reset(tmp_path):
    default = get_cache_dir()
    assert isinstance(default, pathlib.Path) and default.name == "nolu_camera_sdk"
    try:
        nolu_camera_sdk.set_cache_dir(tmp_path / "c")
        assert get_cache_dir() == tmp_path / "c"
        set_cache_dir(str(tmp_path))
        assert get_cache_dir() == tmp_path
        with pytest.raises(TypeError):
            set_cache_dir(3)
        assert get_cache_dir() == tmp_path
    finally:
        set_cache_dir(None)
    assert get_cache_dir() == default
