"""Camera catalogue, specs and discovery."""
