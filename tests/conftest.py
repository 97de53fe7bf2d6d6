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
