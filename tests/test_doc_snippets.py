"""The code blocks of README.md and docs/parameters.md run as written, and the
parameter reference lists exactly the dictionary keys that the modules read.

The python blocks of one document run in order in one interpreter, sharing one
namespace like a notebook, in a subprocess with a timeout. The runner writes a
marker to file descriptor 1 before each block, so each block's output, the
modules' stage lines included, can be checked on its own.
"""

import json
import os
import re
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCUMENTS = ("README.md", "docs/parameters.md")
REFERENCE = "docs/parameters.md"
STAGE_LINE = re.compile(r"^\[(floodseg|flatvote)\] ", re.M)
SEGMENTING_CALL = re.compile(r"\b(segment_planar_regions|segment_planes)\(")
MARKER = re.compile(r"^@@block (\d+)@@$", re.M)
END = "@@end@@"

# Blocks are compiled behind as many blank lines as precede them in the document,
# so that a traceback names the document's own line numbers.
RUNNER = textwrap.dedent(
    """
    import importlib, json, os, sys

    path, blocks_file = sys.argv[1], sys.argv[2]
    expected = os.environ.get("CLOUDSEG_EXPECT_DIR")
    if expected:
        for name in ("floodseg", "flatvote", "patchweld", "features"):
            found = os.path.realpath(importlib.import_module(name).__file__)
            assert found.startswith(os.path.realpath(expected)), f"{name} loaded from {found}"
    with open(blocks_file) as f:
        blocks = json.load(f)
    namespace = {"__name__": "__main__"}
    for index, (line, source) in enumerate(blocks):
        sys.stdout.flush()
        os.write(1, f"\\n@@block {index}@@\\n".encode())
        exec(compile("\\n" * (line - 1) + source, path, "exec"), namespace)
    sys.stdout.flush()
    os.write(1, b"\\n@@end@@\\n")
    """
)


def python_blocks(text):
    """(line of the first code line, source) of every ```python block, in order."""
    blocks, current, start = [], None, 0
    for number, line in enumerate(text.splitlines(), 1):
        if current is None:
            if line.strip() == "```python":
                current, start = [], number + 1
        elif line.strip() == "```":
            blocks.append((start, "\n".join(current) + "\n"))
            current = None
        else:
            current.append(line)
    assert current is None, f"a python block opened on line {start - 1} is never closed"
    return blocks


def run_document(name, workdir):
    """Runs the document's blocks; returns (process, [(source, output) per block])."""
    blocks = python_blocks((ROOT / name).read_text())
    blocks_file = workdir / "blocks.json"
    blocks_file.write_text(json.dumps(blocks))
    runner = workdir / "run_blocks.py"
    runner.write_text(RUNNER)
    # The blocks run in a scratch folder, so relative paths of the environment are resolved here.
    env = dict(os.environ)
    for var in ("PYTHONPATH", "CLOUDSEG_EXPECT_DIR"):
        if env.get(var):
            env[var] = os.pathsep.join(os.path.abspath(p) for p in env[var].split(os.pathsep))
    # -u: Python's own prints reach the pipe at once, in order with the native lines.
    proc = subprocess.run(
        [sys.executable, "-u", str(runner), str(ROOT / name), str(blocks_file)],
        cwd=workdir, env=env, capture_output=True, text=True, timeout=300,
    )
    pieces = MARKER.split(proc.stdout.split(END)[0])
    outputs = dict(zip(map(int, pieces[1::2]), pieces[2::2]))
    return proc, [(source, outputs.get(i)) for i, (_, source) in enumerate(blocks)]


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    """Each document run once: name -> (process, blocks)."""
    return {name: run_document(name, tmp_path_factory.mktemp(Path(name).stem)) for name in DOCUMENTS}


@pytest.fixture(scope="module")
def reference_blocks(runs):
    proc, blocks = runs[REFERENCE]
    assert proc.returncode == 0, proc.stderr[-3000:]
    return blocks


@pytest.mark.parametrize("name", DOCUMENTS)
def test_every_block_runs(runs, name):
    proc, blocks = runs[name]
    assert len(blocks) == (ROOT / name).read_text().count("```python") > 0
    assert proc.returncode == 0, f"{name}:\n{proc.stderr[-3000:]}"
    assert END in proc.stdout
    assert all(output is not None for _, output in blocks)


def test_redirect_stdout_leaves_the_stage_lines_on_the_descriptor(reference_blocks):
    shown = [(source, output) for source, output in reference_blocks if "redirect_stdout(" in source]
    assert shown, "the reference shows no contextlib.redirect_stdout attempt"
    for source, output in shown:
        assert SEGMENTING_CALL.search(source)
        assert STAGE_LINE.search(output), f"no stage line reached the descriptor:\n{source}"


def test_descriptor_redirect_silences_the_stage_lines(reference_blocks):
    helpers = {
        name
        for source, _ in reference_blocks
        if "os.dup2(" in source
        for name in re.findall(r"^def (\w+)\(", source, re.M)
    }
    assert helpers, "the reference defines no helper that redirects file descriptor 1"
    uses = [(source, output) for source, output in reference_blocks
            if any(re.search(rf"\bwith {name}\(", source) for name in helpers)]
    assert any(SEGMENTING_CALL.search(source) for source, _ in uses)
    for source, output in uses:
        assert not STAGE_LINE.search(output), f"stage lines escaped:\n{output}"


def keys_read_by_the_modules():
    pattern = re.compile(r'dict_(?:get_\w+|contains)\(\s*\w+\s*,\s*"(\w+)"')
    keys = set()
    for folder in ("floodseg", "flatvote", "patchweld", "features"):
        for source in (ROOT / folder).glob("*.cpp"):
            keys.update(pattern.findall(source.read_text()))
    return keys


def keys_in_the_reference():
    """Names in the first column of every table whose header starts "key | type | default"."""
    keys, in_table = set(), False
    for line in (ROOT / REFERENCE).read_text().splitlines():
        if not line.startswith("|"):
            in_table = False
        elif re.match(r"\|\s*key\s*\|\s*type\s*\|\s*default\s*\|", line):
            in_table = True
        elif in_table:
            keys.update(re.findall(r"`(\w+)`", line.split("|")[1]))
    return keys


def test_reference_lists_the_keys_the_modules_read():
    read, listed = keys_read_by_the_modules(), keys_in_the_reference()
    assert len(read) > 30, "the key pattern no longer matches the getters"
    assert read - listed == set(), "keys missing from the reference"
    assert listed - read == set(), "keys the modules do not read"
