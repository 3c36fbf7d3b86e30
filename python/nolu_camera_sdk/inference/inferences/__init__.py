"""The registered depth methods; importing this package registers them."""

from . import block_match, rectify_pass, semiglobal  # noqa: F401
