"""The example recipe as a user runs it: examples/run_local.py against the local peers, once to the end,
once failing and once interrupted; and the examples pass the type checker against the typing stub."""

import json
import os
import pathlib
import re
import signal
import subprocess
import sys
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
LAUNCHER = ROOT / "examples" / "run_local.py"

# What the toy model makes of the demo dataset, step by step; nothing here depends on ports or ids.
EXPECTED_RUN = """\
rollouts by the sampler, with the calculator tool and a structured answer (first token after 5.1 ms on average):
  What is 17 + 25?                calculator -> 42; answer '42', reward 1.0
  What is 12 * 12?                calculator -> 144; answer '144', reward 1.0
  What is 100 - 58?               calculator -> 42; answer '42', reward 1.0
  What is the capital of France?  calculator -> error: not arithmetic; answer 'error: not arithmetic', reward 0.0
training the policy with PPO on 4 rollouts (283 tokens, mean log-probability -1.370, mean advantage 0.567):
  step 1: grad_norm 0.947  loss -0.5629  lr 1e-05  tokens 283
  step 2: grad_norm 1  loss -0.6474  lr 1e-05  tokens 283
checkpoint demo/calculator-policy after 2 steps
evaluation of the policy's inference clone: 3/4 correct
"""


@pytest.fixture
def launch():
    """Starts the launcher in a process group of its own; whatever is left of it is killed afterwards
    (its peers end when it does)."""
    started = []

    def start(*args):
        started.append(subprocess.Popen([sys.executable, str(LAUNCHER), *args], cwd=ROOT, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, text=True, start_new_session=True))
        return started[-1]

    yield start
    for process in started:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def children(pid):
    """The processes whose parent is `pid`."""
    found = []
    for entry in pathlib.Path("/proc").iterdir():
        try:
            if entry.name.isdigit() and (entry / "stat").read_text().rsplit(")", 1)[1].split()[1] == str(pid):
                found.append(int(entry.name))
        except OSError:
            pass
    return found


def alive(pid):
    try:
        return (pathlib.Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def job_events(records):
    """(event name, job id) of every job event the platform received, in order."""
    out = []
    for record in records:
        if record["key"] == "graphql:UpdateJobProgress":
            variables = json.loads(record["body"])["variables"]
            out.append((next(iter(variables["event"])), variables["jobId"]))
    return out


def test_the_recipe_runs_the_whole_job_against_the_local_peers(launch, tmp_path):
    record = tmp_path / "platform.json"
    launcher = launch("--record", str(record))
    out, err = launcher.communicate(timeout=100)
    assert launcher.returncode == 0, out + err
    assert EXPECTED_RUN in out
    lines = out.splitlines()
    job = lines[0].split()[1]
    assert lines[0] == f"job      {job} in project demo"
    assert lines[-8:-3] == ["summary", "  rollouts    3/4 rewarded", "  training    2 PPO steps, loss -0.5629 -> -0.6474",
                            "  checkpoint  demo/calculator-policy", "  evaluation  3/4 correct"]
    assert re.fullmatch(r"  time        \d+\.\d s", lines[-3]) and lines[-2] == "job      completed"
    assert all(f"spawning {name}: 100%" in err for name in ("policy ", "sampler", "values "))

    records = json.loads(record.read_text())
    events = job_events(records)
    assert {job_id for _, job_id in events} == {job}
    names = [name for name, _ in events if name != "heartbeat"]
    assert names == ["markRunning", "registerStages", "updateProgress", "updateProgress", "updateProgress",
                     "updateProgress", "reportCheckpoint", "updateProgress", "registerArtifact", "updateProgress",
                     "complete"]
    assert [name for name, _ in events].index("heartbeat") < len(events) - 1  # a heartbeat before completion

    # The uploaded artifact is the export of the evaluated samples, graded as the recipe printed them.
    (part,) = [r for r in records if r["key"] == "upload_part"]
    samples = [json.loads(line) for line in part["body"].splitlines()]
    assert [s["grades"][0]["value"] for s in samples] == [1.0, 1.0, 1.0, 0.0]
    assert {s["interaction"]["New"]["model_key"] for s in samples} == {"demo/calculator-policy"}
    assert {s["dataset_key"] for s in samples} == {"arithmetic"}
    (artifact,) = [json.loads(r["body"])["variables"]["event"]["registerArtifact"] for r in records
                   if r["key"] == "graphql:UpdateJobProgress" and "registerArtifact" in r["body"]]
    assert (artifact["kind"], artifact["sessionId"], artifact["metadata"]) == (
        "EVALUATION", "session-1", {"samples": 4, "correct": 3})


def test_the_peers_stop_when_the_recipe_fails_or_is_interrupted(launch, tmp_path):
    # A model the platform does not know: the recipe reports the error and fails, the launcher with it.
    record = tmp_path / "platform.json"
    launcher = launch("--record", str(record), "--", "--model", "no-such-model")
    out, err = launcher.communicate(timeout=60)
    assert launcher.returncode == 1, out + err
    assert "VelmoraError: Model 'no-such-model' not found" in err
    assert [name for name, _ in job_events(json.loads(record.read_text())) if name != "heartbeat"][-1] == "reportError"

    # Ctrl-C while the recipe runs: every process of the launcher's group gets it, as from a terminal.
    launcher = launch()
    deadline = time.monotonic() + 60
    while "workers  " not in (line := launcher.stdout.readline()):
        assert line and time.monotonic() < deadline, "the recipe did not reach the workers"
    peers = children(launcher.pid)
    os.killpg(launcher.pid, signal.SIGINT)
    launcher.communicate(timeout=60)
    assert launcher.returncode == 130
    assert len(peers) == 3 and not any(alive(pid) for pid in peers)  # two peers and the recipe


def test_the_examples_pass_the_type_checker():
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(ROOT / "build" / "mypy-cache"), "examples"],
        cwd=ROOT, capture_output=True, text=True, timeout=100,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stdout.startswith("Success: no issues found")
