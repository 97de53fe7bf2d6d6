"""Every entry point's outputs on fixed synthetic scenes, bit for bit: each
case is recomputed and compared part by part with the digests recorded in
data/result_digests.json (written by record_digests.py)."""

import json
import pathlib

import pytest

import record_digests

RECORDED = json.loads((pathlib.Path(__file__).parent / "data" / "result_digests.json").read_text())


def test_recorded_cases_match_the_defined_ones():
    assert sorted(RECORDED) == sorted(record_digests.CASES)


@pytest.mark.parametrize("name", list(record_digests.CASES))
def test_result_digest(name):
    assert name in RECORDED, f"{name}: no recorded digest"
    expected = RECORDED[name]
    got = record_digests.compute(name)
    # Parts in call order, then any recorded part the run no longer produced.
    parts = list(got) + [part for part in expected if part not in got]
    differing = [part for part in parts if got.get(part) != expected.get(part)]
    assert not differing, (
        f"{name} ({record_digests.ABOUT[name]}): part {differing[0]!r} differs "
        f"({len(differing)} of {len(parts)} parts differ: {', '.join(differing)}). To see what changed, run "
        f"`python tests/record_digests.py --dump {name} DIR` with this build and with one that matches the "
        f"recorded digests (such as the commit that last changed tests/data/result_digests.json), "
        f"then `diff -r` the two folders.")
