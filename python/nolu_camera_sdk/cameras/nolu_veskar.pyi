"""
NOLU_VESKAR: stereo model sharing the flagship's modes and controls.
"""
from __future__ import annotations
import nolu_camera_sdk.cameras.device_catalog
from nolu_camera_sdk.cameras.device_catalog import CameraSpec
NOLU_KORVAN: nolu_camera_sdk.cameras.device_catalog.CameraSpec
NOLU_VESKAR: nolu_camera_sdk.cameras.device_catalog.CameraSpec
