"""`quillon` is clean under `mypy --strict` against the module's stubs
(scripts/check-types.sh checks the stubs themselves against the module)."""

from __future__ import annotations

import os
import pathlib
import subprocess
import sys

import pytest

import _quillon

ROOT = pathlib.Path(__file__).parents[2]

pytest.importorskip("mypy", reason="mypy is not installed (requirements-dev.txt)")


def run(*args: str) -> subprocess.CompletedProcess[str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(_quillon.__file__).parent), str(ROOT / "python")])
    return subprocess.run([sys.executable, "-m", *args], cwd=ROOT, env=env, capture_output=True, text=True, timeout=600)


def test_the_package_passes_mypy_strict(tmp_path):
    # The settings (strict, the files) are pyproject.toml's.
    done = run("mypy", "--cache-dir", str(tmp_path / "cache"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success" in done.stdout

