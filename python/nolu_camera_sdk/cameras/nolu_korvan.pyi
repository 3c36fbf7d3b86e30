"""
NOLU_KORVAN: the flagship stereo family (108 capture modes, 13 controls, Windows table, 56 SKUs).
"""
from __future__ import annotations
from dataclasses import replace
import nolu_camera_sdk.cameras.device_catalog
from nolu_camera_sdk.cameras.device_catalog import CameraControl
from nolu_camera_sdk.cameras.device_catalog import CameraSpec
from nolu_camera_sdk.cameras.device_catalog import CaptureMode
import typing
NOLU_KORVAN: nolu_camera_sdk.cameras.device_catalog.CameraSpec
