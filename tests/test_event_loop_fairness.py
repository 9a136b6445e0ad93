"""Model calls as asyncio sees them when replies come fast: a reply read straight from the socket on the
loop's thread must not keep the loop from its timers, its other tasks or its I/O, nor run outside a step
that the loop itself runs; requests written at the end of a loop's turn leave even when the loop stops
there; and a connection cut while the loop's thread reads it is noticed at once."""

import asyncio
import socket
import statistics
import time

import pytest

import _velmora_testing as t
from worker_fixtures import ModelSession, ok


@pytest.fixture
def fast_model(monkeypatch):
    """A model on a fake worker that answers `tokenize` at once (well within the loop thread's wait)."""
    monkeypatch.setenv("TESSARIN_LOGGING_LEVEL", "off")
    session = ModelSession()
    session.script(Tokenize=[ok({"IntArray": [1]})])
    model = session.spawn()
    yield session, model
    del model
    session.close()


def calls_in_a_row(model, until):
    """A task that awaits `tokenize` calls one after another until `until` is set; gives their count."""

    async def calls():
        count = 0
        while not until.is_set():
            assert await model.tokenize("a") == [1]
            count += 1
        return count

    return asyncio.create_task(calls())


def test_a_task_making_calls_in_a_row_leaves_the_loop_its_timers(fast_model):
    _, model = fast_model

    async def main():
        loop = asyncio.get_running_loop()
        stop = asyncio.Event()
        caller = calls_in_a_row(model, stop)
        await asyncio.sleep(0.05)  # the calls are under way

        # Timers of another task come due on time: call_later, and the pace of short sleeps.
        lateness = []
        for _ in range(20):
            fired = loop.create_future()
            start = time.monotonic()
            loop.call_later(0.010, lambda f=fired, s=start: f.set_result(time.monotonic() - s - 0.010))
            lateness.append(await fired)
        sleeps, start = 0, time.monotonic()
        while time.monotonic() - start < 1.0:
            await asyncio.sleep(0.005)
            sleeps += 1
        stop.set()
        calls = await asyncio.wait_for(caller, 10)

        # A time-out around calls in a row reaches the task that makes them.
        raised_after = []
        for _ in range(5):
            start = time.monotonic()
            with pytest.raises(TimeoutError):
                async with asyncio.timeout(0.050):
                    while True:
                        await model.tokenize("a")
            raised_after.append(time.monotonic() - start)
        return lateness, sleeps, calls, raised_after

    lateness, sleeps, calls, raised_after = asyncio.run(main())
    figures = f"late {statistics.median(lateness):.4f} s, {sleeps} sleeps, {calls} calls, " \
              f"time-outs after {statistics.median(raised_after):.4f} s"
    assert calls > 50, figures
    assert statistics.median(lateness) < 0.005, figures
    assert sleeps > 80, figures  # about 190 at 5 ms each; 36-41 when calls in a row kept the loop from them
    assert statistics.median(raised_after) < 0.060, figures


def test_eager_tasks_get_their_own_replies(fast_model):
    _, model = fast_model

    async def one(i):
        return i, await model.tokenize(str(i))

    async def main():
        asyncio.get_running_loop().set_task_factory(asyncio.eager_task_factory)
        await one(-1)
        tasks = [asyncio.create_task(one(i)) for i in range(20)]
        return await asyncio.wait_for(asyncio.gather(*tasks), 10)

    assert asyncio.run(main()) == [(i, [1]) for i in range(20)]


# The rules of waiting on the loop's thread, shown with an operation that completes at once when the
# stepping thread waits for it there ("here", with the time the wait was given), else from another thread
# after its fallback ("woken").

def test_a_step_the_loop_runs_may_wait_here_briefly():
    async def main():
        return await t.waited_here(5000)

    kind, given = asyncio.run(main())
    assert kind == "here" and 0 < given <= 0.0009


def test_no_wait_here_in_an_eager_tasks_first_step_nor_outside_any_task():
    async def main():
        loop = asyncio.get_running_loop()
        loop.set_task_factory(asyncio.eager_task_factory)
        task = asyncio.create_task(t.waited_here(50))
        done_at_creation = task.done()
        # Stepped from a callback, outside any task: it suspends on a future.
        coroutine = t.waited_here(50)
        stepped = loop.create_future()

        def step():
            try:
                stepped.set_result(("yielded", coroutine.send(None)))
            except StopIteration as returned:
                stepped.set_result(("returned", returned.value))

        loop.call_soon(step)
        how, value = await stepped
        coroutine.close()
        return done_at_creation, await task, (how, asyncio.isfuture(value))

    done_at_creation, result, outside = asyncio.run(main())
    assert (done_at_creation, result) == (False, ("woken", None))
    assert outside == ("yielded", True)


def test_a_wait_here_ends_before_the_loops_next_timer_and_none_starts_once_one_is_due():
    async def main():
        loop = asyncio.get_running_loop()
        # On a busy machine the timer may come due before the step that would wait: then none starts (the
        # operation is woken), and the next attempt is made.
        attempts = []
        while len(attempts) < 50 and (not attempts or attempts[-1][0] != "here"):
            timer = loop.call_later(0.0004, lambda: None)
            attempts.append(await t.waited_here(50))
            timer.cancel()
        loop.call_later(0, lambda: None)
        with_a_timer_due = await t.waited_here(50)
        return attempts, with_a_timer_due

    attempts, with_a_timer_due = asyncio.run(main())
    assert attempts[-1][0] == "here", attempts
    assert all(kind == "woken" or 0 < given <= 0.0004 for kind, given in attempts), attempts
    assert with_a_timer_due == ("woken", None)


def test_calls_that_complete_here_in_a_row_give_the_loop_a_turn_for_its_io():
    async def main():
        loop = asyncio.get_running_loop()
        reader, writer = socket.socketpair()
        read_after = []
        start = time.monotonic()
        loop.add_reader(reader, lambda: read_after.append(time.monotonic() - start))
        writer.send(b"x")
        calls = 0
        while not read_after and time.monotonic() - start < 2:
            await t.waited_here(10)
            calls += 1
        loop.remove_reader(reader)
        reader.close()
        writer.close()
        return read_after, calls

    read_after, calls = asyncio.run(main())
    # The loop looks at its descriptors within about a millisecond of calls in a row.
    assert read_after and read_after[0] < 0.1, (read_after, calls)


@pytest.mark.parametrize("then_closed", [False, True], ids=["loop kept", "loop closed"])
def test_requests_held_in_a_turn_that_stops_the_loop_reach_the_worker(monkeypatch, then_closed):
    monkeypatch.setenv("TESSARIN_LOGGING_LEVEL", "off")
    session = ModelSession(unanswered=["Tokenize"])
    model = session.spawn()
    loop = asyncio.new_event_loop()
    try:
        # A reply outstanding: requests a turn sends wait to be written at the end of the turn.
        outstanding = loop.create_task(model.tokenize("first"))
        loop.run_until_complete(asyncio.sleep(0.1))
        assert len(session.sent("Tokenize", at_least=1)) == 1

        async def send_and_return():
            loop.create_task(model.tokenize("second"))
            # Returning ends run_until_complete: the task's first step and the loop's stop come in the
            # same turn.

        loop.run_until_complete(send_and_return())
        if then_closed:
            loop.close()  # with the first call still pending: it is abandoned, not run again
        # The loop is not run again: the request leaves all the same, at once.
        start = time.monotonic()
        sent = session.sent("Tokenize", at_least=2)
        assert len(sent) == 2 and time.monotonic() - start < 1.0, time.monotonic() - start
    finally:
        if not loop.is_closed():
            outstanding.cancel()
            loop.run_until_complete(asyncio.gather(outstanding, return_exceptions=True))
            loop.close()
        del model, outstanding
        session.close()


@pytest.mark.parametrize("mode", ["rst", "fin", "half"])
def test_a_cut_while_the_loop_thread_reads_the_socket_is_noticed_at_once(monkeypatch, mode):
    monkeypatch.setenv("TESSARIN_LOGGING_LEVEL", "off")
    session = ModelSession()
    session.script(Tokenize=[ok({"IntArray": [1]})])
    model = session.spawn()
    rounds = 5
    # The worker ends the connection as each request arrives, while the caller's thread waits for the
    # reply on the socket; the request goes again on the next connection and is answered there.
    session.worker.configure(cut_on_request={"mode": mode, "times": rounds})

    async def main():
        took = []
        for _ in range(rounds):
            start = time.monotonic()
            assert await asyncio.wait_for(model.tokenize("a"), 30) == [1]
            took.append(time.monotonic() - start)
        return took

    try:
        took = asyncio.run(main())
        # Each cut is seen as it happens (the session then reconnects: after at most its 2 s pause),
        # not when a heartbeat next finds the connection gone.
        assert max(took) < 4, took
        assert session.worker.state()["connections"] == rounds + 1
    finally:
        del model
        session.close()
