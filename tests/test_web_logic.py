"""The web page's pure logic (server/web/output_window.mjs, task_record.mjs) under
Node's test runner: tests/web/*_test.mjs. Without Node the test skips; with
CI=true it fails."""

import shutil
import subprocess

import pytest

from conftest import IN_CI, ROOT


def test_the_pages_logic_passes_its_node_tests():
    node = shutil.which("node") or shutil.which("nodejs")
    if not node:
        if IN_CI:
            pytest.fail("node is not installed (scripts/setup.sh installs nodejs)")
        pytest.skip("node is not installed")
    tests = sorted(str(p) for p in (ROOT / "tests" / "web").glob("*_test.mjs"))
    assert tests
    r = subprocess.run([node, "--test", *tests], capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
