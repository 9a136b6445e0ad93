import os
import subprocess
import sys

import pytest

from platform_fixtures import fake_platform, fake_platform_process  # noqa: F401  (the fake platform)


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter; gives the completed process."""

    def run(code: str, env: dict | None = None, timeout: float = 60):
        full_env = dict(os.environ)
        if env:
            full_env.update(env)
        return subprocess.run(
            [sys.executable, "-c", code],
            capture_output=True,
            text=True,
            env=full_env,
            timeout=timeout,
        )

    return run

from worker_fixtures import fake_worker  # noqa: F401, E402  (the fake worker)
