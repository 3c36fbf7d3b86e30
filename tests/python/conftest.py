"""Makes the shared test helpers (fakes.py) and the sample scene and main job (scripts/) importable
from every test folder."""

import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
for _path in (_HERE, os.path.normpath(os.path.join(_HERE, "..", "..", "scripts"))):
    if _path not in sys.path:
        sys.path.insert(0, _path)


import pytest  # noqa: E402


@pytest.fixture
def cache(tmp_path):
    """The package's cache folder (models, compiled-model cache) set to a fresh folder."""
    import nolu_camera_sdk

    nolu_camera_sdk.set_cache_dir(tmp_path)
    yield tmp_path
    nolu_camera_sdk.set_cache_dir(None)
