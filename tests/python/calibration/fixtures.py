"""Calibration payloads and a test lens model, shared by every test that needs a calibration.

    from calibration.fixtures import stereo_payload   # tests/python on sys.path; or the conftest fixtures
    cal = Calibration.from_dict(stereo_payload())

`stereo_payload()` / `mono_payload()` build "LENSMODEL_OPENCV8" payloads (1280x720 per eye unless told
otherwise); `ideal_lens_payload()` builds a payload of the Python lens model `IdealPinholeCalibration`,
registered under TEST_LENS_MODEL when this module is imported.
"""

from __future__ import annotations

import copy
import os
import sys

import numpy as np

from nolu_camera_sdk.calibration import Calibration, register_calibration

TEST_LENS_MODEL = "LENSMODEL_TEST_IDEAL"

# The payload builders live with the sample scene, so the sample recording and the tests share one rig.
# scripts/ joins the path here too, for scripts that put only tests/python on it (subprocess tests, bench).
_SCRIPTS = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts"))
if _SCRIPTS not in sys.path:
    sys.path.append(_SCRIPTS)

from sample_scene import LEFT_DISTORTION, RIGHT_DISTORTION, camera_entry, stereo_payload  # noqa: E402,F401


def mono_payload(*, width=1280, height=720, **left):
    return {"version": 3, "cameras": [camera_entry("left", width=width, height=height, **left)]}


def ideal_lens_payload(*, stereo=True, width=640, height=480):
    d = stereo_payload(width=width, height=height) if stereo else mono_payload(width=width, height=height)
    d = copy.deepcopy(d)
    for cam in d["cameras"]:
        cam["model"]["polymorphic_name"] = TEST_LENS_MODEL
    return d


class IdealPinholeCalibration(Calibration):
    """A lens model written in Python: pinhole eyes without distortion, eyes already aligned.

    Rectification is the identity (R1 = R2 = I, both eyes projected with the left intrinsics), so a
    canvas shows the raw image scaled. Its distortion reads "k1" only and writes it back.
    """

    POLYMORPHIC_NAME = TEST_LENS_MODEL

    def _extract_distortion(self, cam):
        k1 = cam["model"]["ptr_wrapper"]["data"]["parameters"]["k1"]["val"]
        return np.array([float(k1), 0.0, 0.0, 0.0, 0.0], dtype=np.float64)

    def _distortion_params_dict(self, D):
        return {"k1": {"val": float(np.asarray(D).reshape(-1)[0]), "state": 0}}

    def _compute_rectification(self):
        assert self.image_size is not None
        K = np.array(self._K_left)
        P = np.zeros((3, 4))
        P[:, :3] = K
        eye = np.eye(3)
        zero = np.zeros(5)
        lm = self._init_undistort_rectify_map(K, zero, eye, P, self.image_size)
        if not self.is_stereo:
            self._store_rectification((lm[0], lm[1], None, None), eye, None, P, None, None, 0.0, float(K[0, 0]))
            return
        baseline = float(np.linalg.norm(np.asarray(self._T)))
        P2 = P.copy()
        P2[0, 3] = -baseline * K[0, 0]
        rm = self._init_undistort_rectify_map(K, zero, eye, P2, self.image_size)
        self._store_rectification((lm[0], lm[1], rm[0], rm[1]), eye, eye, P, P2, None, baseline, float(K[0, 0]))


register_calibration(IdealPinholeCalibration)
