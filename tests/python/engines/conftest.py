import pytest


@pytest.fixture
def engines():
    """Engines a test builds; each is shut down afterwards."""
    made = []
    yield made
    for e in made:
        e.shutdown()
