"""Shared fixtures of the Python tests: no ZIVIROR_ variable leaks into a
test, and directory tests open a fresh temporary directory on the default
backend. Also the hypothesis profiles every property test shares: "ci"
(default, derandomized, a few hundred examples) and "deep"
(HYPOTHESIS_PROFILE=deep)."""
import os

import pytest
from hypothesis import HealthCheck, settings

import dozudaz_id

settings.register_profile("ci", max_examples=200, derandomize=True, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.function_scoped_fixture])
settings.register_profile("deep", max_examples=5000, deadline=None, database=None,
                          suppress_health_check=[HealthCheck.function_scoped_fixture])
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "ci"))


@pytest.fixture(autouse=True)
def _clear_ziviror_environment(monkeypatch):
    for name in list(os.environ):
        if name.startswith("ZIVIROR_"):
            monkeypatch.delenv(name)


@pytest.fixture
def db_path(tmp_path):
    """A database directory that does not exist yet, on the default backend."""
    return str(tmp_path / "db")


@pytest.fixture
def db(db_path):
    client = dozudaz_id.connect(db_path)
    yield client
    client.close()


@pytest.fixture
def mem():
    """A fresh in-memory client, closed after the test."""
    client = dozudaz_id.connect("", backend="memory")
    yield client
    client.close()


@pytest.fixture
def closed():
    """An in-memory client already closed."""
    client = dozudaz_id.connect("", backend="memory")
    client.close()
    return client
