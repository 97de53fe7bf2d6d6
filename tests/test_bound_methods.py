"""Every method of every bound class refuses a `self` that is not an instance
of that class (None included) with TypeError, instead of running on a null or
foreign native object.

The calls run in child processes, one per module, so that a crash fails the
case that crashed rather than the whole run. Run as a script, this file is
that child: it reads case names from stdin and prints a line before and after
each call.
"""

import json
import subprocess
import sys

import numpy as np
import pytest

import features
import flatvote
import floodseg
import patchweld

MODULES = {m.__name__: m for m in (floodseg, flatvote, patchweld, features)}

GRID = np.array([[x * 0.02, y * 0.02, 0.0] for x in range(10) for y in range(10)], dtype=np.float32)

# Arguments after `self`, for the classes and methods that need any.
CONSTRUCT_ARGS = {"floodseg.SeededGrower": (GRID,)}
METHOD_ARGS = {
    "Progress.reset": (3,),
    "SeededGrower.__init__": (GRID,),
    "SeededGrower.grow": (0,),
}


def bound_classes():
    """{"module.Class": class} for every class of the four modules."""
    return {f"{name}.{attr}": value
            for name, module in MODULES.items()
            for attr, value in vars(module).items() if isinstance(value, type)}


def method_names(cls):
    # pybind11's own interoperability hooks accept any object as self by design.
    return [name for name, value in vars(cls).items() if callable(value) and "pybind11" not in name]


def cases_of(module_name):
    """(case name, class key, method, bad self key) for one module; bad self key None means None."""
    classes = bound_classes()
    out = []
    for key, cls in classes.items():
        if not key.startswith(module_name + "."):
            continue
        for method in method_names(cls):
            for bad in [None] + [other for other in classes if other != key]:
                out.append((f"{key}.{method}(self={bad})", key, method, bad))
    return out


CASES = [case for name in MODULES for case in cases_of(name)]


def method_args(class_key, method):
    return METHOD_ARGS.get(f"{class_key.split('.', 1)[1]}.{method}", ())


def run_child_cases(names):
    """Child side: calls each named case, printing START before and END with the outcome after it."""
    classes = bound_classes()
    instances = {key: cls(*CONSTRUCT_ARGS.get(key, ())) for key, cls in classes.items()}
    by_name = {case[0]: case for case in CASES}
    checked = {}
    for name in names:
        _, class_key, method, bad = by_name[name]
        func = getattr(classes[class_key], method)
        args = method_args(class_key, method)
        print("START", name, flush=True)
        if (class_key, method) not in checked:
            # The arguments must suit a real instance, so that the TypeError below can only be about self.
            try:
                func(instances[class_key], *args)
                checked[(class_key, method)] = None
            except TypeError as exc:
                checked[(class_key, method)] = f"rejects its own instance ({exc}); give it arguments in METHOD_ARGS"
        if checked[(class_key, method)] is not None:
            outcome = checked[(class_key, method)]
        else:
            try:
                func(None if bad is None else instances[bad], *args)
                outcome = "accepted the object as self"
            except TypeError:
                outcome = "ok"
            except Exception as exc:  # any other exception is itself the fault being reported
                outcome = f"raised {type(exc).__name__}: {exc}"
        print("END", name, json.dumps(outcome), flush=True)


def run_in_children(names, timeout=120):
    """Parent side: {case name: outcome}. A child that dies is restarted after the case that killed it."""
    outcomes = {}
    remaining = list(names)
    while remaining:
        child = subprocess.Popen([sys.executable, __file__], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            out, err = child.communicate(json.dumps(remaining), timeout=timeout)
            ending = f"died with exit code {child.returncode}"
        except subprocess.TimeoutExpired:
            child.kill()
            out, err = child.communicate()
            ending = f"timed out after {timeout}s"
        started = None
        for line in out.splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "START":
                started = rest
            elif kind == "END":
                name, _, outcome = rest.partition(" ")
                outcomes[name] = json.loads(outcome)
                started = None
        if started is not None:
            outcomes[started] = f"{ending}: {err[-2000:]}"
        elif child.returncode != 0:
            # Failed outside any case (at import, say): nothing further would run either.
            for name in remaining:
                outcomes.setdefault(name, f"child {ending} outside a case: {err[-2000:]}")
        remaining = [name for name in remaining if name not in outcomes]
    return outcomes


@pytest.fixture(scope="module")
def outcomes_of():
    cache = {}

    def get(module_name):
        if module_name not in cache:
            cache[module_name] = run_in_children([case[0] for case in cases_of(module_name)])
        return cache[module_name]

    return get


def test_table_covers_the_methods_that_used_to_take_none():
    names = {case[0].split("(")[0] for case in CASES}
    for expected in ("floodseg.Progress.done", "floodseg.Progress.chunk_statuses", "floodseg.Progress.__init__",
                     "floodseg.SeededGrower.grow", "flatvote.Progress.current_best_support",
                     "patchweld.Progress.stage", "features.VoxelHash.__len__", "features.Progress.reset"):
        assert expected in names


@pytest.mark.parametrize("case", CASES, ids=[case[0] for case in CASES])
def test_method_refuses_a_foreign_self(case, outcomes_of):
    name, class_key = case[0], case[1]
    assert outcomes_of(class_key.split(".")[0])[name] == "ok"


if __name__ == "__main__":
    run_child_cases(json.loads(sys.stdin.read()))
