"""
NOLU_IVRA: single-eye camera; every flagship mode as a single-eye mode.
"""
from __future__ import annotations
from dataclasses import replace
import nolu_camera_sdk.cameras.device_catalog
from nolu_camera_sdk.cameras.device_catalog import CameraSpec
NOLU_IVRA: nolu_camera_sdk.cameras.device_catalog.CameraSpec
NOLU_KORVAN: nolu_camera_sdk.cameras.device_catalog.CameraSpec
