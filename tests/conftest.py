import importlib
import os

import pytest

MODULES = ("floodseg", "flatvote", "patchweld", "features")


@pytest.fixture(scope="session", autouse=True)
def _modules_from_expected_build():
    """Under the sanitizer run, make sure the instrumented modules are the ones imported."""
    expected = os.environ.get("CLOUDSEG_EXPECT_DIR")
    if not expected:
        return
    for name in MODULES:
        module_file = importlib.import_module(name).__file__
        assert module_file, f"{name} is not a built extension module"
        path = os.path.realpath(module_file)
        assert path.startswith(os.path.realpath(expected)), f"{name} loaded from {path}"


def _join_or_fail(thread, timeout, what):
    """Joins `thread` for at most `timeout` seconds; a thread still running
    after that fails the test, naming `what` as the call that did not return.
    The thread must be a daemon, so that a stuck one cannot hold up the
    interpreter's exit either."""
    assert thread.daemon, f"{what}: join_or_fail needs a daemon thread"
    thread.join(timeout)
    if thread.is_alive():
        pytest.fail(f"{what} did not return within {timeout:g} s", pytrace=False)


@pytest.fixture
def join_or_fail():
    """join_or_fail(thread, timeout, what): a join that cannot hang the run."""
    return _join_or_fail


def pytest_configure(config):
    config.addinivalue_line("markers", "scans: runs on the real scans of ../shared/data; slow under the sanitizers")
