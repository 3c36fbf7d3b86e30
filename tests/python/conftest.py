"""Makes the shared test helpers (fakes.py) and the sample scene and main job (scripts/) importable
from every test folder."""

import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
for _path in (_HERE, os.path.normpath(os.path.join(_HERE, "..", "..", "scripts"))):
    if _path not in sys.path:
        sys.path.insert(0, _path)
