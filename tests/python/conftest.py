"""Makes the shared test helpers (fakes.py) and the sample scene and main job (scripts/) importable
from every test folder, and holds the fixtures that several folders use."""

import os
import sys

import pytest

_HERE = os.path.dirname(os.path.abspath(__file__))
for _path in (_HERE, os.path.normpath(os.path.join(_HERE, "..", "..", "scripts"))):
    if _path not in sys.path:
        sys.path.insert(0, _path)


@pytest.fixture
def cache(tmp_path):
    """The package's cache folder (models, compiled-model cache) set to a fresh folder."""
    import nolu_camera_sdk

    nolu_camera_sdk.set_cache_dir(tmp_path)
    yield tmp_path
    nolu_camera_sdk.set_cache_dir(None)

# scripts/sanitize.sh: OpenVINO's runtime cannot load under AddressSanitizer
# (its threading library is opened with RTLD_DEEPBIND); tests that load it skip.
_LOADS_OPENVINO = ("engines/test_ov_runner.py", "test_available_engines")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("NOLU_SKIP_OPENVINO"):
        return
    skip = pytest.mark.skip(reason="OpenVINO cannot load under AddressSanitizer")
    for item in items:
        if any(part in item.nodeid for part in _LOADS_OPENVINO):
            item.add_marker(skip)
