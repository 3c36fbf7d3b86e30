"""
NOLU_IVRA_MINI: compact single-eye sibling of IVRA, sharing its sequences.
"""
from __future__ import annotations
import nolu_camera_sdk.cameras.device_catalog
from nolu_camera_sdk.cameras.device_catalog import CameraSpec
NOLU_IVRA: nolu_camera_sdk.cameras.device_catalog.CameraSpec
NOLU_IVRA_MINI: nolu_camera_sdk.cameras.device_catalog.CameraSpec
