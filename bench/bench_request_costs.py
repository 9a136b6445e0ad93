"""What one awaited 2-turn `generate` costs the machine, counted rather than timed (the counts hold on a busy
machine where times do not):

- instructions per request on the Python thread and on the others (callgrind, each thread apart: two runs
  of different lengths, their difference divided by the difference of their lengths);
- system calls per request, by call, and context switches, for the package's process, the raw Boost.Beast
  client process doing the same exchange, and the peer serving each (perf trace, or strace without perf);
- an idle session over a few seconds: how often its threads ran and the processor time they took.

The peer is bench/session's, built as bench_session.py says; from the checkout's root:

    .venv/bin/python bench/bench_request_costs.py build/bench/bench/session/session_bench_peer

Needs valgrind, and perf or strace (scripts/setup.sh installs valgrind and strace).
"""

import asyncio
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from session_peers import CHAT, Peer, RawClient, conversation, load, model_replies

CALLGRIND_RUNS = (300, 1300)
COUNTED = 20000
IDLE_SECONDS = 5


# ---- the measured process ---------------------------------------------------------------------------

def child(address, mode):
    """Opens a session on the peer and awaits 2-turn `generate` calls as the parent says."""
    import velmora_client as vc

    loop = asyncio.new_event_loop()

    async def session():
        client = await vc.get_client(address, 1)
        model = await (await client.model("org/m").spawn_inference_with_progress("m")).get()
        return client, model

    client, model = loop.run_until_complete(session())
    short = conversation(1)

    async def calls(n):
        for _ in range(n):
            await model.generate(short)

    loop.run_until_complete(calls(200))  # warm-up
    if mode.startswith("callgrind:"):
        loop.run_until_complete(calls(int(mode.split(":")[1])))
        os._exit(0)  # the session's end is not what is counted
    print("ready", flush=True)
    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        if command == "run":
            loop.run_until_complete(calls(int(argument)))
        elif command == "idle":
            loop.run_until_complete(asyncio.sleep(float(argument)))
        else:
            break
        print("done", flush=True)
    os._exit(0)


# ---- per-thread figures from /proc ------------------------------------------------------------------

def threads(pid):
    """Per thread: name, processor nanoseconds, times it was put on a processor, context switches."""
    out = {}
    for task in glob.glob(f"/proc/{pid}/task/*"):
        try:
            with open(f"{task}/comm") as f:
                name = f.read().strip()
            with open(f"{task}/schedstat") as f:
                cpu_ns, _, runs = (int(v) for v in f.read().split())
            with open(f"{task}/status") as f:
                status = f.read()
        except OSError:
            continue
        switches = sum(int(v) for v in re.findall(r"ctxt_switches:\s+(\d+)", status))
        out[int(os.path.basename(task))] = (name, cpu_ns, runs, switches)
    return out


def thread_delta(before, after):
    rows = []
    for tid, (name, cpu, runs, switches) in sorted(after.items()):
        b = before.get(tid, (name, 0, 0, 0))
        rows.append((tid, name, cpu - b[1], runs - b[2], switches - b[3]))
    return rows


# ---- system calls ---------------------------------------------------------------------------------

def start_syscall_count(pids):
    """Starts counting the system calls of `pids`; `stop_syscall_count` gives {pid or "all": {call: n}}."""
    if shutil.which("perf"):
        out = tempfile.NamedTemporaryFile("w+", suffix=".perf", delete=False)
        tracer = subprocess.Popen(["perf", "trace", "-s", "-p", ",".join(map(str, pids)), "-o", out.name],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tool = "perf"
    else:
        out = tempfile.NamedTemporaryFile("w+", suffix=".strace", delete=False)
        args = ["strace", "-c", "-f", "-o", out.name]
        for pid in pids:
            args += ["-p", str(pid)]
        tracer = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tool = "strace"
    time.sleep(1.0)  # attached
    return tool, tracer, out.name


def stop_syscall_count(started):
    tool, tracer, path = started
    tracer.send_signal(signal.SIGINT)
    tracer.wait(30)
    with open(path) as f:
        text = f.read()
    os.unlink(path)
    counts = {}
    if tool == "perf":
        # Per thread: " name (tid), N events, P%" then a table of "call calls errors ...".
        current = None
        for line in text.splitlines():
            head = re.match(r"\s*(.+?) \((\d+)\), \d+ events", line)
            if head:
                current = counts.setdefault(int(head.group(2)), {})
                continue
            row = re.match(r"\s+([a-z_0-9]+)\s+(\d+)\s+(\d+)\s+[\d.]+", line)
            if row and current is not None:
                current[row.group(1)] = current.get(row.group(1), 0) + int(row.group(2))
    else:
        current = counts.setdefault("all", {})
        for line in text.splitlines():
            row = re.match(r"\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(?:(\d+)\s+)?([a-z_0-9]+)\s*$", line)
            if row:
                current[row.group(3)] = current.get(row.group(3), 0) + int(row.group(1))
    return tool, counts


def per_request(counts, tids, n):
    """Calls per request of the threads `tids` (all when counted per process)."""
    total = {}
    for key, calls in counts.items():
        if key == "all" or key in tids:
            for call, c in calls.items():
                total[call] = total.get(call, 0) + c
    return {call: c / n for call, c in sorted(total.items(), key=lambda kv: -kv[1])}


def describe(calls):
    shown = ", ".join(f"{call} {v:.2f}" for call, v in calls.items() if v >= 0.01)
    return f"{sum(calls.values()):.2f} ({shown})"


# ---- callgrind --------------------------------------------------------------------------------------

def callgrind_totals(peer, n):
    """Instructions per valgrind thread number of a child run of `n` calls."""
    with tempfile.TemporaryDirectory() as scratch:
        subprocess.run(["valgrind", "--tool=callgrind", "--separate-threads=yes",
                        f"--callgrind-out-file={scratch}/cg.%p", sys.executable, __file__, "--child",
                        peer.address, f"callgrind:{n}"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        totals = {}
        for path in glob.glob(f"{scratch}/cg.*-*"):
            thread = int(path.rsplit("-", 1)[1])
            with open(path) as f:
                for line in f:
                    m = re.match(r"(?:summary|totals): (\d+)", line)
                    if m:
                        totals[thread] = int(m.group(1))
                        break
        return totals


def main():
    peer_path = sys.argv[1]
    peer = Peer(peer_path, model_replies())
    raw = RawClient(peer_path, peer)
    try:
        print(f"load at the start {load():.1f}", flush=True)
        # Callgrind: the Python thread is valgrind's thread 1.
        short_n, long_n = CALLGRIND_RUNS
        a, b = callgrind_totals(peer, short_n), callgrind_totals(peer, long_n)
        per = {t: (b.get(t, 0) - a.get(t, 0)) / (long_n - short_n) for t in sorted(set(a) | set(b))}
        # (Valgrind numbers the other threads in the order they start, which differs between runs: only
        # their sum compares.)
        others = sum(v for t, v in per.items() if t != 1)
        print(f"instructions per 2-turn generate: Python thread {per.get(1, 0) / 1000:.1f}k, the other threads "
              f"{others / 1000:.1f}k; load {load():.1f}", flush=True)

        # System calls, context switches and an idle session, in a child of its own.
        proc = subprocess.Popen([sys.executable, __file__, "--child", peer.address, "plain"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)

        def answer(expected):
            for line in proc.stdout:  # the session's log lines come this way too
                if line.strip() == expected:
                    return
            raise RuntimeError("the measured process ended")

        def ask(command):
            proc.stdin.write(command + "\n")
            proc.stdin.flush()
            if command != "exit":
                answer("done")

        answer("ready")
        # The raw client's bodies are the package's.
        raw.keep("short", peer.bodies()[CHAT])
        raw.round_trips(200, "short")

        before = threads(proc.pid)
        counting = start_syscall_count([proc.pid, peer.pid])
        ask(f"run {COUNTED}")
        tool, counts = stop_syscall_count(counting)
        after = threads(proc.pid)
        package_tids = set(after)
        ours = per_request(counts, package_tids, COUNTED)
        peer_tids = set(threads(peer.pid))
        peer_ours = per_request(counts, peer_tids, COUNTED)
        switches = sum(row[4] for row in thread_delta(before, after))
        print(f"system calls per request ({tool}): package {describe(ours)}; context switches "
              f"{switches / COUNTED:.2f}; the peer serving it {describe(peer_ours)}; load {load():.1f}", flush=True)

        raw_before = threads(raw.pid)
        counting = start_syscall_count([raw.pid, peer.pid])
        raw.round_trips(COUNTED, "short")
        tool, counts = stop_syscall_count(counting)
        raw_after = threads(raw.pid)
        theirs = per_request(counts, set(raw_after), COUNTED)
        peer_theirs = per_request(counts, peer_tids, COUNTED)
        raw_switches = sum(row[4] for row in thread_delta(raw_before, raw_after))
        print(f"system calls per request ({tool}): raw Beast client {describe(theirs)}; context switches "
              f"{raw_switches / COUNTED:.2f}; the peer serving it {describe(peer_theirs)}; load {load():.1f}",
              flush=True)

        ask("idle 0.2")  # the last acknowledgement's deadline passes
        before = threads(proc.pid)
        ask(f"idle {IDLE_SECONDS}")
        rows = thread_delta(before, threads(proc.pid))
        busy = ", ".join(f"{name} ran {runs} times, {cpu / 1000:.0f} us" for _, name, cpu, runs, _ in rows)
        print(f"idle session over {IDLE_SECONDS} s: {busy}", flush=True)
        ask("exit")
        proc.wait(10)
    finally:
        raw.close()
        peer.close()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
    else:
        main()
