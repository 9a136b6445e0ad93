"""The once-per-process network set-up and waits that give up the interpreter lock."""

import threading
import time


def test_setup_runs_once_and_installs_the_log_output(run_python):
    code = (
        "import velmora_client, _velmora_testing as t\n"
        "t.init_once('first')\n"
        "t.init_once('second')\n"
    )
    done = run_python(code, env={"NO_COLOR": "1", "TESSARIN_LOGGING_LEVEL": "info"})
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 2
    assert lines[0].endswith("first") and lines[1].endswith("second")
    assert " INFO velmora_client::testing: " in lines[0]


def test_log_filter_comes_from_the_environment(run_python):
    done = run_python(
        "import _velmora_testing as t\nt.init_once('hidden')\n",
        env={"NO_COLOR": "1", "TESSARIN_LOGGING_LEVEL": "warn"},
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == ""


def test_blocking_wait_lets_other_threads_run():
    import _velmora_testing as t

    ticks = []

    def tick():
        for _ in range(5):
            ticks.append(time.monotonic())
            time.sleep(0.01)

    worker = threading.Thread(target=tick)
    worker.start()
    t.sleep_unlocked(200)
    worker.join()
    assert len(ticks) == 5
