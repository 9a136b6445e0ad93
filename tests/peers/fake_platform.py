"""A fake of the platform's HTTP API on 127.0.0.1, for tests and benchmarks.

Serves GraphQL (POST /api/graphql), the chunked upload (POST /api/v1/upload/init, POST
/api/v1/upload/part, DELETE /api/v1/upload/abort) and downloads (any GET), on two ports: the main one
and an "other" one, so that redirects and downloads can leave the platform's origin. Every request is
recorded (method, port, path, query, headers, body), and every reply comes from a script, else from a
default that succeeds.

Prints "PORT <main> OTHER <other>" once listening; stops when its standard input closes (the parent
ended), on SIGTERM, or after --lifetime seconds.

With --demo JOB_ID the defaults describe a small project for the example recipes: a model, a grader
and a dataset (served under /files/), looked up by key (an unknown key is not found), and job
events accepted for that one job only.

Control API on the main port (never recorded):
  POST   /_fake/script   {"key": KEY, "replies": [REPLY, ...]}  queue replies for a key
  GET    /_fake/requests                                          the recorded requests, oldest first
  POST   /_fake/reset                                             forget scripts and records
  POST   /_fake/config   {"hash_bodies": bool}                    record body hashes (default true)

KEY is "graphql:<operationName>", "upload_init", "upload_part", "upload_abort", or "<METHOD> <path>".
REPLY fields, all optional:
  status        HTTP status (default 200)
  headers       extra headers
  json          a JSON body;  body: a text body;  body_b64: a binary body
  size          a generated body of that many bytes (a repeating byte pattern)
  file          a file to send as the body
  delay         seconds to wait before the reply head
  fault         "reset_mid_body": head and half the body, then the connection is cut
                "slow_body": head and half the body, then `stall` seconds of silence, then the rest
  stall         seconds of silence for "slow_body" (default 30)
  chunked       true: the body goes in chunks, without a Content-Length
  redirect      {"port": "other"|"main"|N, "path": P, "status": 302}: a redirect to that port of
                127.0.0.1; {"location": TEXT, "status": 302}: a redirect to that text as it stands
"""
import argparse
import asyncio
import base64
import hashlib
import json
import os
import signal
import socket
import sys

from aiohttp import web

SMALL_BODY = 64 * 1024
PATTERN = bytes(range(256)) * 4096  # 1 MiB


DEMO_ID = "3f2a6c1e-8d4b-4e7a-9c15-2b7d0e9f4a61"
DEMO_MODELS = {
    "toy-echo-1b": {"id": DEMO_ID, "key": "toy-echo-1b", "velmoraUrl": "model_registry://toy-echo-1b",
                    "computeConfig": {"tp": 1, "maxSeqLen": 4096, "kvCacheLen": 8192},
                    "externalProviderData": None},
}
DEMO_GRADERS = {
    "exact-match": {"id": "8c0d5f3b-27e1-4a9c-b6d2-71e4a5c3f908", "key": "exact-match", "name": "Exact match",
                    "graderType": "FUNCTION",
                    "graderConfig": {"__typename": "FunctionConfigOutput", "sourceCode": None,
                                     "description": "1.0 when the final answer equals the reference, else 0.0"}},
}
DEMO_ROWS = [
    ("What is 17 + 25?", "42"),
    ("What is 12 * 12?", "144"),
    ("What is 100 - 58?", "42"),
    ("What is the capital of France?", "Paris"),
]
DEMO_FILES = {
    "/files/arithmetic.jsonl": "".join(
        json.dumps({"prompt": [{"role": "user", "content": q}], "completion": [{"role": "assistant", "content": a}]})
        + "\n" for q, a in DEMO_ROWS),
}
DEMO_DATASETS = {
    "arithmetic": {"id": "5b9e2d47-0c3a-4f18-a6e2-d9c4b7a1e035", "key": "arithmetic", "name": "Arithmetic questions",
                   "kind": "PROMPT_COMPLETION", "downloadUrl": "/files/arithmetic.jsonl"},
}


def demo_graphql(operation, variables, job_id):
    """The demo project's answer to a GraphQL operation."""
    if operation == "UpdateJobProgress" and variables.get("jobId") != job_id:
        return {"data": None, "errors": [{"message": f"job {variables.get('jobId')} not found"}]}
    if operation == "GetModelConfig":
        return {"data": {"model": DEMO_MODELS.get(variables.get("idOrKey"))}}
    if operation == "GetGrader":
        return {"data": {"grader": DEMO_GRADERS.get(variables.get("id"))}}
    if operation == "GetDataset":
        return {"data": {"dataset": DEMO_DATASETS.get(variables.get("idOrKey"))}}
    return default_graphql(operation)


class State:
    def __init__(self):
        self.demo_job = None
        self.scripts = {}
        self.requests = []
        self.hash_bodies = True
        self.sessions = 0
        self.ports = {}


def default_reply(state, key, request, body):
    if key.startswith("graphql:"):
        if state.demo_job is not None:
            try:
                variables = json.loads(body or b"{}").get("variables") or {}
            except (ValueError, AttributeError):
                variables = {}
            return {"json": demo_graphql(key[len("graphql:"):], variables, state.demo_job)}
        return {"json": default_graphql(key[len("graphql:"):])}
    if key == "upload_init":
        state.sessions += 1
        return {"json": {"session_id": f"session-{state.sessions}"}}
    if key in ("upload_part", "upload_abort"):
        return {"status": 200, "body": ""}
    if state.demo_job is not None and request.method == "GET" and request.path in DEMO_FILES:
        return {"body": DEMO_FILES[request.path], "headers": {"Content-Type": "application/jsonl"}}
    return {"status": 404, "body": "not found"}


def default_graphql(operation):
    uuid = "67e55044-10b1-426f-9247-bb680e5fe0c8"
    data = {
        "UpdateJobProgress": {"updateJobProgress": {"success": True, "message": None}},
        "GetModelConfig": {"model": {"id": uuid, "key": "model", "velmoraUrl": "vel://model",
                                     "computeConfig": None, "externalProviderData": None}},
        "GetGrader": {"grader": {"id": uuid, "key": "grader", "name": "Grader", "graderType": "CUSTOM",
                                 "graderConfig": {"__typename": "CustomConfigOutput", "description": None}}},
        "GetDataset": {"dataset": {"id": uuid, "key": "dataset", "name": "Dataset", "kind": "PROMPT",
                                   "downloadUrl": "/files/dataset.jsonl"}},
        "GetRecipe": {"customRecipe": {"id": uuid, "key": "recipe", "name": "Recipe", "jsonSchema": {},
                                       "downloadUrl": "/files/recipe.py"}},
        "GetArtifact": {"artifact": {"id": uuid, "jobId": uuid, "kind": "CHECKPOINT", "metadata": {},
                                     "downloadUrl": "/files/artifact.bin"}},
    }
    if operation in data:
        return {"data": data[operation]}
    return {"errors": [{"message": f"unknown operation {operation}"}]}


async def read_body(state, request):
    """Reads the body in pieces: small bodies are kept, large ones only measured (and hashed)."""
    size = 0
    digest = hashlib.sha256() if state.hash_bodies else None
    kept = bytearray()
    async for piece in request.content.iter_chunked(1 << 20):
        size += len(piece)
        if digest:
            digest.update(piece)
        if size <= SMALL_BODY:
            kept += piece
    record = {"body_size": size}
    if digest:
        record["body_sha256"] = digest.hexdigest()
    if size <= SMALL_BODY:
        record["body_b64"] = base64.b64encode(bytes(kept)).decode()
        try:
            record["body"] = bytes(kept).decode("utf-8")
        except UnicodeDecodeError:
            pass
    return record, (bytes(kept) if size <= SMALL_BODY else None)


def route_key(request, body):
    path = request.path
    if request.method == "POST" and path == "/api/graphql":
        try:
            return "graphql:" + str(json.loads(body or b"{}").get("operationName"))
        except (ValueError, AttributeError):
            return "graphql:None"
    if request.method == "POST" and path == "/api/v1/upload/init":
        return "upload_init"
    if request.method == "POST" and path == "/api/v1/upload/part":
        return "upload_part"
    if request.method == "DELETE" and path == "/api/v1/upload/abort":
        return "upload_abort"
    return f"{request.method} {path}"


def cut_connection(request):
    transport = request.transport
    if transport is None:
        return
    sock = transport.get_extra_info("socket")
    if sock is not None:
        # Linger 0: the peer sees a reset, not an orderly end.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    transport.abort()


async def send_reply(state, request, reply):
    if reply.get("delay"):
        await asyncio.sleep(float(reply["delay"]))
    status = int(reply.get("status", 200))
    headers = dict(reply.get("headers", {}))
    redirect = reply.get("redirect")
    if redirect:
        if "location" in redirect:
            headers["Location"] = redirect["location"]
        else:
            port = redirect.get("port", "other")
            port = state.ports[port] if isinstance(port, str) else int(port)
            headers["Location"] = f"http://127.0.0.1:{port}{redirect.get('path', '/')}"
        return web.Response(status=int(redirect.get("status", 302)), headers=headers, text="moved")
    if "file" in reply and not reply.get("fault"):
        return web.FileResponse(reply["file"], status=status, headers=headers)

    if "json" in reply:
        payload = json.dumps(reply["json"]).encode()
        headers.setdefault("Content-Type", "application/json")
    elif "body_b64" in reply:
        payload = base64.b64decode(reply["body_b64"])
    elif "size" in reply:
        payload = None
    elif "file" in reply:
        with open(reply["file"], "rb") as f:
            payload = f.read()
    else:
        payload = str(reply.get("body", "")).encode()
    size = int(reply["size"]) if payload is None else len(payload)

    fault = reply.get("fault")
    chunked = bool(reply.get("chunked"))
    if payload is not None and not fault and not chunked:
        return web.Response(status=status, headers=headers, body=payload)

    response = web.StreamResponse(status=status, headers=headers)
    if chunked:
        response.enable_chunked_encoding()
    else:
        response.content_length = size
    await response.prepare(request)

    async def write_range(start, end):
        while start < end:
            if payload is not None:
                piece = payload[start:end]
            else:
                offset = start % len(PATTERN)
                piece = PATTERN[offset:offset + min(end - start, len(PATTERN) - offset)]
            await response.write(piece)
            start += len(piece)

    half = size // 2
    if fault == "reset_mid_body":
        await write_range(0, half)
        await asyncio.sleep(0.05)
        cut_connection(request)
        return response
    if fault == "slow_body":
        await write_range(0, half)
        await asyncio.sleep(float(reply.get("stall", 30)))
        await write_range(half, size)
    else:
        await write_range(0, size)
    await response.write_eof()
    return response


def make_handler(state, port_name):
    async def handle(request):
        if port_name == "main" and request.path.startswith("/_fake/"):
            return await control(state, request)
        record, small_body = await read_body(state, request)
        key = route_key(request, small_body)
        entry = {
            "port": port_name,
            "method": request.method,
            "path": request.path,
            "query": request.raw_path.partition("?")[2],
            "headers": {k.lower(): v for k, v in request.headers.items()},
            "key": key,
        }
        entry.update(record)
        state.requests.append(entry)
        queue = state.scripts.get(key)
        reply = queue.pop(0) if queue else default_reply(state, key, request, small_body)
        try:
            return await send_reply(state, request, reply)
        except ConnectionError:
            # The client went away (it gave up on a slow body): nothing more to send.
            return web.Response(status=499)

    return handle


async def control(state, request):
    if request.path == "/_fake/script" and request.method == "POST":
        spec = await request.json()
        state.scripts.setdefault(spec["key"], []).extend(spec["replies"])
        return web.json_response({"ok": True})
    if request.path == "/_fake/requests" and request.method == "GET":
        return web.json_response(state.requests)
    if request.path == "/_fake/reset" and request.method == "POST":
        state.scripts.clear()
        state.requests.clear()
        state.hash_bodies = True
        state.sessions = 0
        return web.json_response({"ok": True})
    if request.path == "/_fake/config" and request.method == "POST":
        spec = await request.json()
        state.hash_bodies = bool(spec.get("hash_bodies", state.hash_bodies))
        return web.json_response({"ok": True})
    return web.Response(status=404, text="unknown control request")


async def main(args):
    state = State()
    state.demo_job = args.demo
    runners = []
    for name in ("main", "other"):
        app = web.Application(client_max_size=1 << 40)
        app.router.add_route("*", "/{tail:.*}", make_handler(state, name))
        runner = web.AppRunner(app, access_log=None, handle_signals=False, shutdown_timeout=0.1)
        await runner.setup()
        site = web.TCPSite(runner, "127.0.0.1", 0)
        await site.start()
        state.ports[name] = site._server.sockets[0].getsockname()[1]
        runners.append(runner)
    print(f"PORT {state.ports['main']} OTHER {state.ports['other']}", flush=True)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)

    def stdin_closed():
        if not os.read(sys.stdin.fileno(), 4096):
            loop.remove_reader(sys.stdin.fileno())
            stop.set()

    try:
        loop.add_reader(sys.stdin.fileno(), stdin_closed)
    except (OSError, ValueError):
        pass
    try:
        await asyncio.wait_for(stop.wait(), timeout=args.lifetime)
    except asyncio.TimeoutError:
        pass
    for runner in runners:
        await runner.cleanup()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=900.0, help="seconds before stopping on its own")
    parser.add_argument("--demo", metavar="JOB_ID", help="serve the demo project, with this job")
    asyncio.run(main(parser.parse_args()))
