"""Coroutine objects: naming, one await each, send/throw/close, wake-ups, cancellation."""

import asyncio
import textwrap

import pytest

import _velmora_testing as t

REUSED = "cannot reuse already awaited coroutine"


def test_names_and_type():
    coro = t.ready(1)
    assert coro.__name__ == "ready"
    assert coro.__qualname__ == "Testing.ready"
    assert type(coro).__name__ == "Coroutine"
    assert type(coro).__module__ == "builtins"
    assert type(coro).send.__text_signature__ == "($self, _value)"
    assert type(coro).throw.__text_signature__ == "($self, exc)"
    assert type(coro).close.__text_signature__ == "($self)"
    # Without a class prefix the qualified name is the bare name.
    later = t.later(None, 0)
    assert later.__qualname__ == "later"
    assert later.__name__ is t.later(None, 0).__name__  # interned once
    later.close()
    with pytest.raises(TypeError):
        type(coro)()
    coro.close()


@pytest.mark.parametrize("value", [(), (1, None), None, 3.5, "text", [1, 2]])
def test_results_are_delivered_whole(value):
    # Three ways a completion travels: awaited in a coroutine (the iteration slot), driven by a task
    # (the send slot, no exception object), and stepped by hand (StopIteration carrying the value).
    async def awaited():
        return await t.ready(value)

    async def by_tasks():
        return await asyncio.create_task(t.ready(value)), await asyncio.gather(t.ready(value))

    assert asyncio.run(awaited()) == value
    assert asyncio.run(by_tasks()) == (value, [value])
    with pytest.raises(StopIteration) as info:
        t.ready(value).send(None)
    assert info.value.value == value
    with pytest.raises(StopIteration) as info:
        next(t.ready(value))
    assert info.value.value == value


def test_errors_are_raised_from_the_step():
    import velmora_client as vc

    async def main():
        await t.ready(...)

    with pytest.raises(vc.VelmoraError, match="^Empty thread error$"):
        asyncio.run(main())


def test_awaitable_once():
    coro = t.ready(7)

    async def main():
        assert await coro == 7
        with pytest.raises(RuntimeError, match=f"^{REUSED}$"):
            await coro

    asyncio.run(main())


def test_close_then_send_and_throw():
    coro = t.ready(1)
    assert coro.close() is None
    with pytest.raises(RuntimeError, match=f"^{REUSED}$"):
        coro.send(None)
    with pytest.raises(RuntimeError, match=f"^{REUSED}$"):
        coro.throw(ValueError("x"))
    assert coro.close() is None


def test_throw_raises_the_exception_and_finishes():
    coro = t.ready(1)
    with pytest.raises(ValueError, match="^boom$"):
        coro.throw(ValueError("boom"))
    with pytest.raises(RuntimeError, match=f"^{REUSED}$"):
        next(coro)


def test_manual_stepping_gives_stop_iteration_with_the_value():
    coro = t.ready((1, 2))
    with pytest.raises(StopIteration) as info:
        coro.send(None)
    assert info.value.value == (1, 2)


@pytest.mark.parametrize("delay_ms", [0, 20])
def test_wake_up_from_another_thread(delay_ms):
    async def main():
        return await t.later("woken", delay_ms)

    assert asyncio.run(main()) == "woken"


def test_stepping_outside_a_loop_keeps_the_operation():
    coro = t.later("v", 10)
    with pytest.raises(RuntimeError, match="no running event loop"):
        coro.send(None)

    async def main():
        return await coro

    assert asyncio.run(main()) == "v"


def test_tasks_gather_and_cancellation():
    async def main():
        results = await asyncio.gather(t.later(1, 10), t.later(2, 5), t.ready(3))
        assert results == [1, 2, 3]
        before = t.dropped_operations()
        task = asyncio.create_task(t.later("never", 5000))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert t.dropped_operations() == before + 1
        assert asyncio.iscoroutine(t.ready(None))

    asyncio.run(main())


def test_wake_ups_do_not_wait_for_the_lock():
    """A thread that holds the interpreter lock while it waits on a runtime thread
    (as closing a session does) must not stall that thread's wake-ups."""

    async def main():
        base = t.wakes_delivered()
        task = asyncio.ensure_future(t.later("x", 20))
        await asyncio.sleep(0)  # the task has stepped once: its waker is armed
        assert t.wait_for_wakes_holding_lock(base + 1, 5000)
        assert await asyncio.wait_for(task, 10) == "x"

    asyncio.run(main())


def test_many_concurrent_wake_ups():
    async def main():
        values = await asyncio.wait_for(asyncio.gather(*(t.later(i, 1) for i in range(200))), 20)
        assert values == list(range(200))

    asyncio.run(main())


def test_loop_closed_before_the_wake_up():
    coro = t.later("late", 50)

    async def main():
        task = asyncio.ensure_future(coro)
        await asyncio.sleep(0)
        return task

    loop = asyncio.new_event_loop()
    loop.run_until_complete(main())
    loop.close()
    import time

    time.sleep(0.2)  # the wake-up now meets a closed loop and is dropped quietly
    del coro


def test_a_running_coroutine_refuses_re_entry(run_python):
    """Code that the operation runs (here the iteration of a dataset row) may reach the coroutine
    object again: send, throw, close and next are refused as for the host's own coroutines, and
    the operation goes on."""
    code = textwrap.dedent(
        """
        import velmora_client as vc
        seen = []
        class Rows(list):
            def __iter__(self):
                calls = (lambda: c.send(None), lambda: c.throw(KeyError("k")), c.close, lambda: next(c))
                for call in calls:
                    try:
                        call()
                    except BaseException as e:
                        seen.append(f"{type(e).__name__}: {e}")
                return list.__iter__(self)
        c = vc.StringThread.from_dataset([("user", Rows([{"type": "text", "text": "t"}]))], None)
        try:
            c.send(None)
        except StopIteration as stop:
            print(stop.value.messages())
        print(seen)
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"[('user', 't')]\n{['ValueError: coroutine already executing'] * 4}\n"
