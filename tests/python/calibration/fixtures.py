"""Calibration payloads and a test lens model, shared by every test that needs a calibration.

    from calibration.fixtures import stereo_payload   # tests/python on sys.path; or the conftest fixtures
    cal = Calibration.from_dict(stereo_payload())

`stereo_payload()` / `mono_payload()` build "LENSMODEL_OPENCV8" payloads (1280x720 per eye unless told
otherwise); `ideal_lens_payload()` builds a payload of the Python lens model `IdealPinholeCalibration`,
registered under TEST_LENS_MODEL when this module is imported.
"""

from __future__ import annotations

import copy

import numpy as np

from nolu_camera_sdk.calibration import Calibration, register_calibration

TEST_LENS_MODEL = "LENSMODEL_TEST_IDEAL"

LEFT_DISTORTION = (-0.12, 0.03, 0.001, -0.0005, 0.002, 0.0, 0.0, 0.0)  # k1, k2, p1, p2, k3, k4, k5, k6
RIGHT_DISTORTION = (-0.10, 0.02, -0.0008, 0.0004, 0.001, 0.0, 0.0, 0.0)


def _entry(val):
    return {"val": float(val), "state": 0}


def camera_entry(role, *, width=1280, height=720, f=700.0, ar=1.0, cx=None, cy=None,
                 distortion=LEFT_DISTORTION, lens_model="LENSMODEL_OPENCV8", extrinsics=None):
    """One camera entry; distortion in OpenCV's order (k1, k2, p1, p2, k3, k4, k5, k6)."""
    names = ("k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6")
    params = {"f": _entry(f), "ar": _entry(ar),
              "cx": _entry((width - 1) / 2 if cx is None else cx),
              "cy": _entry((height - 1) / 2 if cy is None else cy)}
    params.update({n: _entry(v) for n, v in zip(names, distortion)})
    cam = {"role": role, "image_width": width, "image_height": height,
           "model": {"polymorphic_name": lens_model, "ptr_wrapper": {"data": {"parameters": params}}}}
    if extrinsics is not None:
        cam["extrinsics"] = dict(zip(("rx", "ry", "rz", "x", "y", "z"), map(float, extrinsics)))
    return cam


def stereo_payload(*, width=1280, height=720, baseline=0.06, rotation=(0.004, -0.01, 0.002),
                   rectify_alpha=None, canvas_fit_mode=None, left=None, right=None):
    """A stereo "LENSMODEL_OPENCV8" payload: the right eye `baseline` metres right of the left one."""
    left = left or {}
    right = right or {}
    cams = [
        camera_entry("left", width=width, height=height, **{"distortion": LEFT_DISTORTION, **left}),
        camera_entry("right", width=width, height=height,
                     **{"f": 705.0, "cx": (width - 1) / 2 - 4, "cy": (height - 1) / 2 + 2,
                        "distortion": RIGHT_DISTORTION,
                        "extrinsics": (*rotation, baseline, 0.0005, 0.001), **right}),
    ]
    d = {"version": 3, "calibrated_at": "2026-01-01T00:00:00Z", "cameras": cams}
    if rectify_alpha is not None:
        d["rectify_alpha"] = rectify_alpha
    if canvas_fit_mode is not None:
        d["canvas_fit_mode"] = canvas_fit_mode
    return d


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
