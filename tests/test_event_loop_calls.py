"""What the package itself asks of an event loop while it steps model calls: an exception raised in such a
call (a signal handler's KeyboardInterrupt can surface in any call into Python) goes on to the caller unless
it is what a closed loop raises there; a closed loop keeps no descriptor of the package's; and a timer that
never comes due, or whose time is past any clock, does not turn off the wait for a reply on the loop's
thread."""

import asyncio
import math
import os
import time
import types

import pytest

import _velmora_testing as t
from worker_fixtures import ModelSession, ok


class Refusing(asyncio.SelectorEventLoop):
    """A loop that raises an exception once from its next call of a method, when the package makes it:
    `call_soon` of the package's end-of-turn flush, `add_reader` of its wake-up descriptor, or `time`; and
    answers the `is_closed` that follows with `closed`. Its own clock (a `time` of its own) is asked as
    such."""

    def __init__(self):
        super().__init__()
        self.refusal = None

    def arm(self, method, raised, closed=False):
        self.refusal = (method, raised, closed)

    def _refuse(self, method, callback=None):
        if not self.refusal or self.refusal[0] != method:
            return
        if callback is not None and not getattr(callback, "__name__", "").startswith("_velmora"):
            return
        _, raised, closed = self.refusal
        self.refusal = ("is_closed", closed, None)
        raise raised

    def call_soon(self, callback, *args, context=None):
        self._refuse("call_soon", callback)
        return super().call_soon(callback, *args, context=context)

    def add_reader(self, fd, callback, *args):
        self._refuse("add_reader", callback)
        return super().add_reader(fd, callback, *args)

    def time(self):
        self._refuse("time")
        return super().time()

    def is_closed(self):
        if self.refusal and self.refusal[0] == "is_closed":
            closed, self.refusal = self.refusal[1], None
            return closed
        return super().is_closed()


QUIET = "quiet"


@pytest.mark.parametrize(
    "method, raised, closed",
    [
        ("time", KeyboardInterrupt(), False),
        ("time", ValueError("no time"), False),
        ("add_reader", KeyboardInterrupt(), False),
        ("add_reader", RuntimeError("not now"), False),
        # What a loop that cannot watch a descriptor, or a closed loop, answers: the package does without.
        ("add_reader", NotImplementedError(), False),
        ("add_reader", RuntimeError("Event loop is closed"), True),
    ],
    ids=["clock interrupted", "clock failing", "reader interrupted", "reader refused on an open loop",
         "no readers", "reader refused on a closed loop"],
)
def test_an_exception_from_the_loop_goes_on_out_of_the_await(method, raised, closed):
    expected = QUIET if isinstance(raised, NotImplementedError) or closed else raised
    loop = Refusing()

    async def main():
        loop.call_later(10, lambda: None)  # a timer: a wait on the loop's thread asks the loop's clock
        loop.arm(method, raised, closed)
        try:
            first = await t.waited_here(50)
        except BaseException as e:  # KeyboardInterrupt among them
            first = e
        # The loop and the package go on as before.
        return first, await t.waited_here(1000)

    try:
        first, then = loop.run_until_complete(main())
    finally:
        loop.close()
    if expected is QUIET:
        assert first == ("woken", None)  # without the loop's descriptor, woken by the package's thread
    else:
        assert first is raised
    assert then[0] == "here"


@pytest.mark.parametrize(
    "raised, closed",
    [(KeyboardInterrupt(), False), (RuntimeError("refused"), False), (RuntimeError("Event loop is closed"), True)],
    ids=["interrupted", "refused on an open loop", "refused on a closed loop"],
)
def test_an_exception_scheduling_the_end_of_turn_writes_goes_on_and_the_requests_leave(monkeypatch, raised, closed):
    monkeypatch.setenv("TESSARIN_LOGGING_LEVEL", "off")
    session = ModelSession(unanswered=["Detokenize"])
    session.script(Tokenize=[ok({"IntArray": [1]})])
    model = session.spawn()
    loop = Refusing()
    try:
        # A reply outstanding: requests that a turn of the loop sends wait for the end of the turn, which the
        # first step asks the loop for, other steps being ready.
        outstanding = loop.create_task(model.detokenize([1]))
        loop.run_until_complete(asyncio.sleep(0.1))

        async def two_calls():
            tasks = [asyncio.create_task(model.tokenize(text)) for text in "ab"]
            loop.arm("call_soon", raised, closed)
            await asyncio.wait(tasks, timeout=5)
            return [task.result() for task in tasks]

        start = time.monotonic()
        if closed:
            assert loop.run_until_complete(two_calls()) == [[1], [1]]
        else:
            with pytest.raises(type(raised)) as info:
                loop.run_until_complete(two_calls())
            assert info.value is raised
        # The request of the step that met the exception leaves all the same, at once.
        assert len(session.sent("Tokenize", at_least=1)) >= 1 and time.monotonic() - start < 1.0
    finally:
        for task in asyncio.all_tasks(loop):
            task.cancel()
        loop.run_until_complete(asyncio.sleep(0.05))
        loop.close()
        del model, outstanding
        session.close()


def eventfds():
    count = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            count += os.readlink(f"/proc/self/fd/{fd}") == "anon_inode:[eventfd]"
        except OSError:
            pass  # the listing's own descriptor
    return count


def test_a_closed_loop_keeps_no_descriptor_while_it_is_referenced():
    before = eventfds()
    loops = []
    for _ in range(100):
        loop = asyncio.new_event_loop()
        assert loop.run_until_complete(t.later(1, 0)) == 1
        loop.close()
        loops.append(loop)
    assert eventfds() - before < 10  # one per loop kept (100) when a closed loop keeps its own
    # A new loop after them is served as before.
    assert asyncio.run(t.waited_here(1000))[0] == "here"


class OwnClock(asyncio.SelectorEventLoop):
    def time(self):
        return super().time() + 1000.0


def never(*_):
    raise AssertionError("a timer that is never due ran")


@pytest.mark.parametrize(
    "loop_class, timer, waits_here",
    [
        (asyncio.SelectorEventLoop, lambda loop: loop.call_later(1e10, never), True),
        (asyncio.SelectorEventLoop, lambda loop: loop.call_at(math.inf, never), True),
        (asyncio.SelectorEventLoop, lambda loop: asyncio.timeout(math.inf), True),
        (OwnClock, lambda loop: loop.call_at(1e300, never), True),
        (OwnClock, lambda loop: loop.call_at(math.inf, never), True),
        # asyncio runs these at its next turn: no wait.
        (asyncio.SelectorEventLoop, lambda loop: loop.call_at(math.nan, lambda: None), False),
        (asyncio.SelectorEventLoop, lambda loop: loop.call_at(-math.inf, lambda: None), False),
        (OwnClock, lambda loop: loop.call_at(-1e300, lambda: None), False),
    ],
    ids=["call_later(1e10)", "call_at(inf)", "timeout(inf)", "own clock, call_at(1e300)",
         "own clock, call_at(inf)", "call_at(nan)", "call_at(-inf)", "own clock, call_at(-1e300)"],
)
def test_a_timer_beyond_the_clock_leaves_the_wait_here_on(loop_class, timer, waits_here):
    loop = loop_class()

    fallback_ms = 1000 if waits_here else 50

    async def main():
        made = timer(loop)
        if isinstance(made, asyncio.Timeout):
            async with made:
                return await t.waited_here(fallback_ms)
        return await t.waited_here(fallback_ms)

    try:
        kind, given = loop.run_until_complete(main())
    finally:
        loop.close()
    if waits_here:
        assert kind == "here" and 0 < given <= 0.0009
    else:
        assert (kind, given) == ("woken", None)


@types.coroutine
def counted(awaitable, suspensions):
    """Awaits `awaitable`, counting in `suspensions` the times it gives the loop a turn."""
    steps = awaitable.__await__()
    sent = None
    while True:
        try:
            yielded = steps.send(sent)
        except StopIteration as done:
            return done.value
        suspensions.append(yielded)
        sent = yield yielded


def test_model_calls_under_a_timer_at_infinity_complete_without_suspending_as_often_as_without(monkeypatch):
    monkeypatch.setenv("TESSARIN_LOGGING_LEVEL", "off")
    session = ModelSession()
    session.script(Tokenize=[ok({"IntArray": [1]})])
    model = session.spawn()

    async def at_once():
        suspensions = []
        assert await counted(model.tokenize("a"), suspensions) == [1]
        return not suspensions

    async def main():
        # In turns, so that both see the same machine: most replies come within the wait on the loop's
        # thread (when the timer kept the calls from waiting there, a handful in 2,000 completed at once,
        # those whose reply came before the call looked for it).
        without = beside = 0
        for _ in range(1000):
            without += await at_once()
            async with asyncio.timeout(math.inf):
                beside += await at_once()
            await asyncio.sleep(0)  # the loop drops the cancelled timer at its next turn
        return without, beside

    try:
        without, beside = asyncio.run(main())
        assert without >= 50, f"the machine is too busy: {without} of 1,000 calls completed at once"
        assert beside >= without / 2, f"{beside} of 1,000 calls completed at once, {without} without the timer"
    finally:
        del model
        session.close()
