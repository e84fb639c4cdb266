"""The declared ranges and the tested set agree: no dependency is pinned in
the metadata, and every one has its tested version, inside its range, in
constraints.txt."""
import pathlib
import tomllib

import pytest

requirements = pytest.importorskip("packaging.requirements")
utils = pytest.importorskip("packaging.utils")

ROOT = pathlib.Path(__file__).resolve().parents[1]


def _declared():
    with open(ROOT / "pyproject.toml", "rb") as f:
        project = tomllib.load(f)["project"]
    lines = list(project["dependencies"])
    for extra in project["optional-dependencies"].values():
        lines += extra
    return [requirements.Requirement(line) for line in lines]


def _tested_set():
    pins = {}
    for line in (ROOT / "constraints.txt").read_text().splitlines():
        line = line.split("#")[0].strip()
        if line:
            req = requirements.Requirement(line)
            (spec,) = req.specifier
            assert spec.operator == "==", line
            name = utils.canonicalize_name(req.name)
            assert name not in pins, f"{name} pinned twice"
            pins[name] = spec.version
    return pins


def test_ranges_hold_the_tested_set():
    pins = _tested_set()
    for req in _declared():
        operators = {spec.operator for spec in req.specifier}
        assert ">=" in operators and not operators & {"==", "===", "~="}, str(req)
        version = pins.get(utils.canonicalize_name(req.name))
        assert version is not None, f"{req.name} has no tested version"
        assert req.specifier.contains(version, prereleases=True), (str(req), version)
