"""Leaving the interpreter while a reply of the platform is still on its way: the thread that receives
it wants the interpreter lock back while the interpreter finalizes, which ends such a thread. Each case
runs in a child process whose finalization is held open by an object whose `__del__` sleeps, so that
the reply lands (or the work it started is still under way) while the interpreter goes away."""
import subprocess
import sys
import textwrap

import pytest

from control_plane_support import JOB

GRADER = {"json": {"data": {"grader": {
    "id": "8c0d5f3b-27e1-4a9c-b6d2-71e4a5c3f908", "key": "g", "name": "G", "graderType": "FUNCTION",
    "graderConfig": {"__typename": "FunctionConfigOutput", "sourceCode": None, "description": "d"}}}}}
PROGRESS = {"json": {"data": {"updateJobProgress": {"__typename": "UpdateJobProgress"}}}}

# The child's start: a module object that the interpreter clears while it finalizes, whose `__del__`
# sleeps (giving up the lock), and a client of the fake platform.
PRELUDE = """
    import asyncio, atexit, sys, threading, time, types, velmora_client as vc
    class Lingering:
        def __del__(self, sleep=time.sleep):
            sleep(1.5)
    sys.modules["lingering"] = types.ModuleType("lingering")
    sys.modules["lingering"].value = Lingering()
    client = vc.ControlPlaneClient(ENDPOINT, "token", "proj")
    """

# A grader model whose validation runs for a while (without the lock) and says when it has begun.
SLOW_GRADER = """
    import velmora_client.runtime.data as data
    converting = threading.Event()
    class SlowGrader:
        @staticmethod
        def model_validate(value):
            converting.set()
            time.sleep(0.5)
            return value
    data.TessarinGrader = SlowGrader
    """

# name: (operation the fake answers late, its reply, its delay in seconds, the snippets of what the child
# does before it leaves)
CASES = {
    # A blocking method in a daemon thread: its reply lands while the interpreter finalizes.
    "blocking method in a daemon thread": ("graphql:UpdateJobProgress", PROGRESS, 0.8, (f"""
        threading.Thread(target=lambda: client.mark_running("{JOB}"), daemon=True).start()
        time.sleep(0.2)
        """,)),
    # A query abandoned by a time-out whose reply arrives just before the exit: the runtime thread is
    # still turning it into the grader model when the interpreter begins to finalize.
    "abandoned query still converting its reply": ("graphql:GetGrader", GRADER, 0.2, (SLOW_GRADER, """
        async def main():
            try:
                await asyncio.wait_for(client.get_grader_config("g"), 0.05)
            except asyncio.TimeoutError:
                pass
        asyncio.run(main())
        assert converting.wait(10)
        """)),
    # A query's reply lands while the leaving thread holds the lock (an exit function that keeps it):
    # the runtime thread waits for the lock and would only get it once finalization has begun.
    "query waiting for the lock at exit": ("graphql:GetGrader", GRADER, 0.5, ("""
        def keep_the_lock():
            sys.setswitchinterval(100)
            end = time.monotonic() + 2
            while time.monotonic() < end:
                pass
        atexit.register(keep_the_lock)
        query = lambda: asyncio.run(asyncio.wait_for(client.get_grader_config("g"), 30))
        threading.Thread(target=query, daemon=True).start()
        time.sleep(0.1)
        """,)),
    # A daemon thread lets go of the last reference to a client; releasing it waits for the client's
    # runtime thread, which is still converting a query's reply when the interpreter begins to finalize.
    "client released in a daemon thread": ("graphql:GetGrader", GRADER, 0.1, (SLOW_GRADER, """
        def release():
            global client
            async def abandon():
                try:
                    await asyncio.wait_for(client.get_grader_config("g"), 0.01)
                except asyncio.TimeoutError:
                    pass
            asyncio.run(abandon())
            converting.wait(10)
            del client
        threading.Thread(target=release, daemon=True).start()
        assert converting.wait(10)
        time.sleep(0.05)
        """)),
}


@pytest.mark.parametrize("case", CASES)
def test_leaving_while_a_reply_lands(fake_platform, case):
    key, reply, delay, snippets = CASES[case]
    fake_platform.script(key, dict(reply, delay=delay))
    code = f"ENDPOINT = {fake_platform.endpoint!r}\n" + "".join(textwrap.dedent(s) for s in (PRELUDE, *snippets))
    code += "print('leaving')\n"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "leaving\n"), done.stderr
    assert fake_platform.requests(key), "the request never left"
