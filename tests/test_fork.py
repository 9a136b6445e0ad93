"""A process forked from one with an open session and a control-plane client: what the child inherited
refuses every call at once (closing it lets go of the child's view only), sends nothing, and lets the child leave without waiting for or touching the
parent's threads; the parent goes on as if nothing happened, and the child can open sessions of its own."""
import json
import os
import subprocess
import sys
import textwrap

from control_plane_support import JOB
from worker_fixtures import MODEL_LIFE

SESSION = "VelmoraError: this session belongs to the parent process"
PLANE = "VelmoraError: this control-plane client belongs to the parent process"

# What the child tries with the parent's objects, and what it must get.
INHERITED_CALLS = {
    # Closing lets go of the child's own view only: the parent's session is left as it is.
    "client.close()": "no error",
    "client.__exit__(None, None, None)": "no error",
    "client.__enter__()": SESSION,
    "client.model('org/m')": SESSION,
    "builder.spawn_inference_with_progress('m2')": SESSION,
    "future.get()": SESSION,
    "future._await_progress()": SESSION,
    "model.tokenize('5')": SESSION,
    "model.dealloc()": SESSION,
    "trainer.optim_step(0.1, 0.0, 1.0, False)": SESSION,
    "trainer.clone_inf()": SESSION,
    f"plane.mark_running({JOB!r})": PLANE,
    "plane.get_model_config('m')": PLANE,
    f"plane.job_heartbeat({JOB!r}, 60)": PLANE,
    # Coroutine objects made in the parent and first awaited in the child.
    "made_in_parent['tokenize']": "VelmoraError: WebSocketDisconnectionError: channel closed",
    "made_in_parent['query']": PLANE,
    "made_in_parent['spawn']": 'VelmoraError: ClientError: "No response"',
}

SCRIPT = """
    import asyncio, inspect, json, os, sys, time, warnings
    import velmora_client as vc
    warnings.simplefilter("ignore", DeprecationWarning)  # forking a process with threads is the point

    def run(awaitable, timeout=20):
        async def bounded():
            return await asyncio.wait_for(awaitable, timeout)
        return asyncio.run(bounded())

    def attempt(call):
        try:
            result = eval(call)
            if inspect.isawaitable(result):
                run(result, 5)
            return "no error"
        except Exception as e:
            return f"{type(e).__name__}: {e}"

    client = run(vc.get_client(ADDRESS, 1))
    builder = client.model("org/m")
    future = run(builder.spawn_inference_with_progress("m"))
    model = run(future.get())
    trainer = run(run(builder.spawn_train_with_progress("t", 64)).get())
    plane = vc.ControlPlaneClient(ENDPOINT, "token", "proj")
    before = run(model.tokenize("3"))
    plane.mark_running(JOB)
    pending = run(builder.spawn_inference_with_progress("m3"))
    made_in_parent = {"tokenize": model.tokenize("5"), "query": plane.get_model_config("m"),
                      "spawn": pending.get()}

    pid = os.fork()
    if pid == 0:
        results = {call: attempt(call) for call in CALLS}
        own = run(vc.get_client(OWN_ADDRESS, 1))
        results["own session"] = len(own.session_id())
        own.close()
        vc.ControlPlaneClient(ENDPOINT, "token", "proj").mark_running(JOB)
        print(json.dumps(results), flush=True)
        sys.exit(0)  # the interpreter's own exit, which drops everything inherited

    start = time.monotonic()
    while (ended := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() - start < 20:
        time.sleep(0.01)
    if not ended[0]:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
    after = run(model.tokenize("7"))
    plane.mark_running(JOB)
    print(json.dumps({"child status": ended[1] if ended[0] else "still running",
                      "child seconds": time.monotonic() - start, "before": before, "after": after}), flush=True)
    del future, model, trainer, made_in_parent, pending  # the parent's own models are deallocated as ever
    client.close()
    """


def test_what_a_forked_child_inherits_is_inert(fake_worker, fake_platform):
    # The third spawn's progress comes only after the fork: the child's inherited stream never gets it.
    late_spawn = {**MODEL_LIFE["Spawn"][0], "pause": 3}
    worker = fake_worker(replies={**MODEL_LIFE, "Spawn": [*MODEL_LIFE["Spawn"] * 2, late_spawn],
                                  "Tokenize": [{"EchoData": ""}]})
    own_worker = fake_worker()
    code = (f"ADDRESS, OWN_ADDRESS = {worker.address()!r}, {own_worker.address()!r}\n"
            f"ENDPOINT, JOB = {fake_platform.endpoint!r}, {JOB!r}\n"
            f"CALLS = {list(INHERITED_CALLS)!r}\n" + textwrap.dedent(SCRIPT))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=90,
                          env=dict(os.environ, TESSARIN_LOGGING_LEVEL="off"))
    lines = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{")]
    assert done.returncode == 0 and len(lines) == 2, done.stdout + done.stderr
    child, parent = lines

    assert child == {**INHERITED_CALLS, "own session": 36}
    assert parent["child status"] == 0 and parent["child seconds"] < 10

    # The parent's requests were answered as its own, and nothing of the child's reached the worker.
    data = [m for m in worker.state()["received"] if m.get("frame") == "Data"]
    seqs = [m["seq"] for m in data]
    requests = [m.get("request") for m in data if "request" in m]
    tokenize_ids = [m["seq"] for m in data if m.get("request") == "Tokenize"]
    assert parent["before"][1:] == [3] and parent["after"][1:] == [7]
    assert len(tokenize_ids) == 2 and parent["after"][0] != parent["before"][0]
    assert requests.count("DeallocModel") == 3 and requests.count("Spawn") == 3
    assert seqs == sorted(set(seqs))
    assert len(fake_platform.requests("graphql:UpdateJobProgress")) == 3


def test_a_child_forked_inside_the_parents_with_block_keeps_its_exit_status(fake_worker):
    worker = fake_worker()
    code = textwrap.dedent(f"""
        import asyncio, json, os, sys, warnings
        import velmora_client as vc
        warnings.simplefilter("ignore", DeprecationWarning)
        with asyncio.run(vc.get_client({worker.address()!r}, 1)) as client:
            pid = os.fork()
            if pid == 0:
                sys.exit(3)  # leaves the block in the child: its exit must not replace the status
            _, status = os.waitpid(pid, 0)
        print(json.dumps({{"child": os.waitstatus_to_exitcode(status)}}), flush=True)
        """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ, TESSARIN_LOGGING_LEVEL="off"))
    assert done.returncode == 0, done.stdout + done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"child": 3}
    assert "Traceback" not in done.stderr, done.stderr
    # The parent's own close still reached the worker, once.
    closed = [m for m in worker.state()["received"] if m.get("kind") == "Closed"]
    assert len(closed) == 1
