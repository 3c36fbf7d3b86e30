"""The main job. The full pipeline over the bundled sample comes with the MKV
replay source; for now this reports what the installed package provides."""

import nolu_camera_sdk

print("nolu_camera_sdk installed at", nolu_camera_sdk.__file__)
print("the sample depth pipeline is not available yet")
