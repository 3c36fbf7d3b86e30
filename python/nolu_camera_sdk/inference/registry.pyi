"""
The depth-method registry.
"""
from __future__ import annotations
import nolu_camera_sdk.inference.inferences.block_match
import nolu_camera_sdk.inference.inferences.cre_onestage
import nolu_camera_sdk.inference.inferences.cre_twostage
import nolu_camera_sdk.inference.inferences.lite_disparity
import nolu_camera_sdk.inference.inferences.mono_metric
import nolu_camera_sdk.inference.inferences.rectify_pass
import nolu_camera_sdk.inference.inferences.semiglobal
import typing
def build_inference(key: typing.Any, variant: typing.Any) -> typing.Any:
    """
    A new, not warmed-up depth method for a registry key and one of its variant slugs.
    """
def register_inference(key: typing.Any) -> typing.Any:
    """
    A class decorator: registers the class under `key` and sets its SLUG.
    """
