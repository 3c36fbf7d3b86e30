"""Model downloads: where the neural methods' model files come from when they are not in the cache folder."""
from __future__ import annotations

MODEL_HOST: str
MODEL_URLS: dict[str, str]
MODEL_SHA256: dict[str, str]
DOWNLOADS_ENABLED: bool
CA_FILE: str | None
TIMEOUT: float

def downloads_enabled() -> bool:
    """
    True when a missing model file may be downloaded: DOWNLOADS_ENABLED is true and
    NOLU_CAMERA_SDK_NO_DOWNLOAD is unset, empty or "0".
    """
