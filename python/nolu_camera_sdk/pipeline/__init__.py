"""The depth pipeline, its post-processing, metrics and recording."""
