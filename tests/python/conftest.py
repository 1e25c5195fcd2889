import sys

import pytest


@pytest.fixture
def short_switch_interval():
    """Threads hand the interpreter over far more often, so transactions interleave."""
    before = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(before)
