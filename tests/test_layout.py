"""The source tree's layout: the README's library graph and table match the build, and no library
includes a header of a library it does not link."""
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_library_graph_and_includes_match_the_build():
    result = subprocess.run(
        [sys.executable, str(ROOT / "scripts" / "library_graph.py"), "--check", "--python", sys.executable],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
