"""The registered depth methods; importing this package registers them."""

from . import (  # noqa: F401
    block_match,
    cre_onestage,
    cre_twostage,
    lite_disparity,
    mono_metric,
    rectify_pass,
    semiglobal,
)
