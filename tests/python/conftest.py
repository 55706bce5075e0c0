import pytest

import _sorvane


@pytest.fixture
def sv():
    return _sorvane


class CountingCallable:
    """A callable that records every argument it is called with."""

    def __init__(self, fn):
        self.fn = fn
        self.args = []

    def __call__(self, x):
        self.args.append(x)
        return self.fn(x)


@pytest.fixture
def counting():
    return CountingCallable
