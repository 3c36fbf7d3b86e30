"""Makes the shared test helpers (fakes.py) importable from every test folder."""

import os
import sys

_HERE = os.path.dirname(os.path.abspath(__file__))
if _HERE not in sys.path:
    sys.path.insert(0, _HERE)

# scripts/sanitize.sh: OpenVINO's runtime cannot load under AddressSanitizer.
collect_ignore = ["engines/test_ov_runner.py"] if os.environ.get("NOLU_SKIP_OPENVINO") else []
