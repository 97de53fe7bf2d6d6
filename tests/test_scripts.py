"""The set-up scripts stop with the README's message, before they install or build
anything, where their search for CPython 3.10 finds nothing.

Each script runs from a copy of the scripts folder in a scratch tree, with an empty
HOME and a PATH of a few tools: the shell, and stand-ins for every program that a
script runs once it goes past the search (they log their name and fail).
"""

import os
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
SCRIPTS = ("test", "example", "dev-build")
# Absolute places the search looks in, which no environment can hide.
FIXED_PLACES = ("/usr/local/bin/python3.10", "/usr/bin/python3.10")
STAND_INS = ("apt-get", "sudo", "id", "nproc", "python3", "pip", "cmake", "ninja", "ctest", "gcc")


def readme_message():
    common = (ROOT / "scripts" / "common.sh").read_text()
    line = next(line for line in common.splitlines() if line.startswith("PY310_MISSING="))
    return line.split("=", 1)[1].strip('"')


def executable(path, text):
    path.write_text(text)
    path.chmod(0o755)


@pytest.fixture
def bare_tree(tmp_path):
    """(scratch checkout root, environment, log of stand-in calls)."""
    if any(os.access(place, os.X_OK) for place in FIXED_PLACES):
        pytest.skip("this machine has a CPython 3.10 in a fixed place of the search")
    root = tmp_path / "checkout"
    shutil.copytree(ROOT / "scripts", root / "scripts")
    tools = tmp_path / "bin"
    tools.mkdir()
    for name in ("bash", "env", "dirname"):
        os.symlink(shutil.which(name), tools / name)
    log = tmp_path / "ran.log"
    for name in STAND_INS:
        executable(tools / name, f"#!{shutil.which('bash')}\necho {name} >> '{log}'\nexit 1\n")
    # pyenv is part of the search: this one knows an empty root.
    (tmp_path / "pyenv-root" / "versions").mkdir(parents=True)
    executable(tools / "pyenv", f"#!{shutil.which('bash')}\necho '{tmp_path / 'pyenv-root'}'\n")
    home = tmp_path / "home"
    home.mkdir()
    return root, {"HOME": str(home), "PATH": str(tools)}, log


@pytest.mark.parametrize("script", SCRIPTS)
@pytest.mark.parametrize("python310", [None, "broken"], ids=["absent", "does-not-run"])
def test_script_stops_with_the_readme_message_and_runs_nothing(bare_tree, script, python310):
    root, env, log = bare_tree
    if python310 == "broken":
        # Found on the PATH, but not a working 3.10: the search must go on and find nothing.
        executable(Path(env["PATH"]) / "python3.10", "#!/bin/sh\nexit 1\n")
    args = [str(root / "scripts" / script)] + (["build/dev"] if script == "dev-build" else [])
    proc = subprocess.run(args, cwd=root, env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert proc.stderr == readme_message() + "\n"
    assert proc.stdout == ""
    assert not log.exists(), log.read_text()
    assert sorted(p.name for p in root.iterdir()) == ["scripts"]   # no .venv, no build folder


def test_readme_quotes_the_message():
    assert readme_message().split(":")[0] in (ROOT / "README.md").read_text()
