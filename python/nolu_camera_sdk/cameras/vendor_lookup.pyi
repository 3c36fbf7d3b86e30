"""
Camera-info lookup: a camera serial to the maker's JSON description of the unit.

Settings (module globals):
  SERVICE_HOST         host of the camera-info service; _DEVICE_PROFILE_URL is built from it
                       when the module loads, and is what each request reads.
  MAKER_URL            the maker's web address, named in the user agent.
  CA_FILE              None (the system's trust store) or a PEM file of trusted certificates.
_DEVICE_PROFILE_URL, _USER_AGENT and CA_FILE are read at each call.
"""
from __future__ import annotations
import typing
def fetch_device_profile_json(camera_serial: typing.Any, timeout: typing.SupportsFloat | typing.SupportsIndex = 10.0) -> typing.Any:
    """
    The parsed JSON reply of the camera-info service for `camera_serial`; raises on any failure.
    """
CA_FILE = None
MAKER_URL: str = 'https://www.nolucameras.com'
SERVICE_HOST: str = 'camera-info.nolucameras.com'
