"""The registered depth methods."""
