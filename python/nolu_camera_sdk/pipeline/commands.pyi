"""
Commands that application threads queue for a pipeline's worker, and the in-flight slot.
"""
from __future__ import annotations
import dataclasses
import typing
