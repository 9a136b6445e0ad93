"""A fake worker server for tests: the session websocket on 127.0.0.1 with compact binary frames.

It speaks the server side of the session protocol (protocol text, session id, numbered data
messages with acknowledgements and resends across reconnections), answers each request kind with
scripted replies, injects faults on demand, and records what it received so that tests can check
the wire. With {"model": {...}} in its configuration, requests without a scripted reply are answered
by the deterministic toy model of toy_model.py (decoded and encoded with the test-only extension).

Start: fake_worker.py '<json config>'; the first line on standard output is {"port": N}. Then one
JSON command per line on standard input, one JSON answer per line on standard output. The process
ends when standard input closes.
"""

import asyncio
import json
import os
import random
import socket
import ssl
import struct
import sys
import traceback
import uuid

from websockets.asyncio.server import serve
from websockets.datastructures import Headers
from websockets.exceptions import ConnectionClosed
from websockets.frames import Opcode
from websockets.http11 import Response

REQUEST_NAMES = [
    "Forward", "Load", "OptimStep", "Save", "Signals", "Spawn", "AdapterSpawn", "AdapterSave",
    "AdapterLoad", "StringCreate", "TokenCreate", "TrainRequest", "TrainTangents", "DeallocModel",
    "CloneInf", "EmbeddingRequest", "FrontRequest", "EmbedImageRequest", "GetLogs",
]
MODEL_REQUESTS = [
    "Tokenize", "Detokenize", "TokenizeThread", "GetStats", "SerializeStringThread",
    "SerializeTokenizedThread", "ChatRequest", "TokenizedChatRequest", "CharToTokenRewards",
    "GetModelInfoRequest",
]
GENERAL_REQUESTS = ["SpawnedModels", "ThreadWithTools", "CheckExternalModelConnectivity"]
RESPONSE_INDEX = {
    "IntArray": 0, "FloatArray": 1, "Progress": 2, "CreateResponse": 3, "StringResponse": 4,
    "Result": 5, "ModelInfoResponse": 16, "SaveResponse": 17,
}
SUBPROTOCOL = "application/postcard"


# ---------------------------------------------------------------- compact binary

def varint(n):
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def text(s):
    b = s.encode()
    return varint(len(b)) + b


class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def varint(self):
        shift = value = 0
        while True:
            b = self.data[self.pos]
            self.pos += 1
            value |= (b & 0x7F) << shift
            if b < 0x80:
                return value
            shift += 7

    def rest(self):
        return self.data[self.pos:]


def encode_response(spec, req_id):
    """A worker result (Ok response or Err text) from a reply spec."""
    if "Err" in spec:
        return varint(1) + text(spec["Err"])
    if "ErrOfSize" in spec:
        return varint(1) + text("e" * spec["ErrOfSize"])
    if "raw_hex" in spec:
        return bytes.fromhex(spec["raw_hex"])
    (name, value), = spec.items()
    if name == "EchoId":
        name, value = "IntArray", [req_id & 0xFFFFFFFF]
    elif name == "EchoData":
        # The request id and the request's last text read as a number: who asked is checkable.
        name, value = "IntArray", [req_id & 0xFFFFFFFF, int(value)]
    body = varint(RESPONSE_INDEX[name])
    if name == "IntArray":
        body += varint(len(value)) + b"".join(varint(v) for v in value)
    elif name == "FloatArray":
        body += varint(len(value)) + b"".join(struct.pack("<f", v) for v in value)
    elif name in ("StringResponse", "SaveResponse"):
        body += text(value)
    elif name == "ModelInfoResponse":
        body += bytes([1 if value else 0])
    elif name == "Progress":
        body += varint(value[0]) + varint(value[1]) + varint(0)
    elif name == "Result":
        if value == "Ok":
            body += varint(0)
        else:
            err = value["Error"]
            body += varint(1) + varint(len(err["msg"])) + b"".join(text(m) for m in err["msg"])
            body += varint(len(err.get("status", []))) + b"".join(varint(v) for v in err.get("status", []))
            body += varint(len(err.get("rank", []))) + b"".join(varint(v) for v in err.get("rank", []))
    else:
        raise ValueError(f"no encoder for {name}")
    return varint(0) + body


def last_text(body):
    """The last length-prefixed text of a request body whose fields end with two texts (Tokenize)."""
    r = Reader(body)
    r.varint()  # FrontRequest
    r.varint()  # ModelReq
    r.varint()  # Tokenize
    n = r.varint()
    r.pos += n
    n = r.varint()
    return body[r.pos:r.pos + n].decode()


def decode_client_frame(data):
    r = Reader(data)
    frame = r.varint()
    if frame == 1:
        rx = r.varint()
        missing = [r.varint() for _ in range(r.varint())]
        return {"frame": "Ack", "rx_contig": rx, "missing": missing}
    kind = r.varint()
    seq = r.varint()
    out = {"frame": "Data", "kind": ["Request", "StreamRequest", "Event", "Closed"][kind], "seq": seq,
           "body_hex": r.rest().hex()}
    if kind in (0, 1):
        index = r.varint()
        name = REQUEST_NAMES[index]
        if name == "FrontRequest":
            group = r.varint()
            inner = r.varint()
            name = (MODEL_REQUESTS if group == 0 else GENERAL_REQUESTS)[inner]
        out["request"] = name
    elif kind == 2:
        r.varint()  # JobRequest
        out["num_gpus"] = r.varint()
    return out


class Oversize(bytes):
    """A numbered server message too large for any client: written as the head of a binary frame that
    announces `size` payload bytes and only the start of them (a client refuses it at the head)."""

    def __new__(cls, size):
        return super().__new__(cls, bytes([0x82, 127]) + struct.pack(">Q", size) + b"\0" * 64)


async def send_frame(conn, frame):
    if isinstance(frame, Oversize):
        conn.transport.write(bytes(frame))
    else:
        await conn.send(frame)


def server_frame(opcode, payload):
    """One final unmasked frame of a server."""
    n = len(payload)
    if n < 126:
        head = bytes([0x80 | opcode, n])
    elif n <= 0xFFFF:
        head = bytes([0x80 | opcode, 126]) + n.to_bytes(2, "big")
    else:
        head = bytes([0x80 | opcode, 127]) + n.to_bytes(8, "big")
    return head + payload


def ping_frames(count, size):
    """`count` unmasked ping frames of a server, `size` payload bytes each."""
    return (bytes([0x89, size]) + b"p" * size) * count


def event_body(event):
    (name, value), = event.items()
    if name == "LogOfSize":
        name, value = "Log", "l" * value
    if name == "Log":
        return varint(0) + text(value)
    if name == "SessionId":
        return varint(1) + varint(16) + uuid.UUID(value).bytes
    return varint(2) + text(value)


def watch_pings(connection):
    """Sets `connection.pinged` once a ping of the client's has come (the websocket library has answered it
    with its pong by then)."""
    connection.pinged = asyncio.Event()
    process_event = connection.process_event

    def process(event):
        process_event(event)
        if getattr(event, "opcode", None) is Opcode.PING:
            connection.pinged.set()

    connection.process_event = process


def reply_message(seq, resp, req_id):
    """The numbered data message of a worker result (`encode_response`) to request `req_id`."""
    return varint(0) + varint(0) + varint(seq) + resp + varint(req_id)


def event_message(seq, body):
    """The numbered data message of a session event (`event_body`)."""
    return varint(0) + varint(2) + varint(seq) + body


def closed_message(seq):
    """The worker's numbered close."""
    return varint(0) + varint(4) + varint(seq)


# ---------------------------------------------------------------- the worker

class Session:
    """Server side of one session's reliable delivery; lives across reconnections."""

    def __init__(self, session_id):
        self.id = session_id
        self.next_seq = 1
        self.unacked = {}          # seq -> frame bytes
        self.client_next = 1       # next client seq to apply
        self.ahead = {}            # client seq -> decoded frame held back
        self.applied = []          # client seqs applied, in order
        self.sent_session_id = False


class Worker:
    def __init__(self, config):
        self.config = config
        text_file = config.get("protocol_text_file")
        self.protocol_text = config.get("protocol_text")
        if self.protocol_text is None and text_file:
            with open(text_file, encoding="utf-8") as f:
                self.protocol_text = f.read()
        self.sessions = {}
        self.connections = 0
        self.handshakes = []
        self.close_replies = []  # per close the worker started: the client's reply code, None without one
        self.received = []
        self.acks = []
        self.largest_ack = 0  # bytes of the largest acknowledgement received
        self.pings = 0
        self.current = None
        self.replies = {k: list(v) for k, v in config.get("replies", {}).items()}
        self.data_count = 0
        self.changed = asyncio.Event()
        self.rng = random.Random(config.get("seed", 1))
        self.model = None
        if "model" in config:
            from toy_model import ToyModel

            self.model = ToyModel(config["model"])

    # ---- handshake

    async def process_request(self, connection, request):
        watch_pings(connection)
        # "application/postcard" is no RFC token, which the websocket library refuses to parse:
        # the offer is taken out here and answered in process_response.
        connection.offered = request.headers.get_all("Sec-WebSocket-Protocol")
        del request.headers["Sec-WebSocket-Protocol"]
        self.handshakes.append({
            "path": request.path,
            "headers": [[k, v] for k, v in request.headers.raw_items()]
            + [["Sec-WebSocket-Protocol", v] for v in connection.offered],
        })
        self.notify()
        delays = self.config.get("upgrade_delays")
        if delays:
            # A worker slow to answer the upgrade, or (a long delay) one that never does.
            await asyncio.sleep(delays.pop(0))
        refuse = self.config.get("refuse")
        if refuse and refuse.get("times", 1) > 0:
            refuse["times"] = refuse.get("times", 1) - 1
            headers = Headers(refuse.get("headers", []))
            body = refuse.get("body", "").encode()
            headers["Content-Length"] = str(len(body))
            return Response(refuse["status"], "Refused", headers, body)
        return None

    def process_response(self, connection, request, response):
        if response.status_code != 101:
            return None
        mode = self.config.get("subprotocol", "echo")
        offered = getattr(connection, "offered", [])
        if mode == "echo" and SUBPROTOCOL in offered:
            response.headers["Sec-WebSocket-Protocol"] = SUBPROTOCOL
        elif mode not in ("echo", "none"):
            response.headers["Sec-WebSocket-Protocol"] = mode
        for name, value in self.config.get("response_headers", []):
            response.headers[name] = value
        return None

    def notify(self):
        self.changed.set()

    # ---- sending

    async def send_numbered(self, conn, session, build):
        seq = session.next_seq
        session.next_seq += 1
        frame = build(seq)
        session.unacked[seq] = frame
        if not self.config.get("hold_replies"):
            await send_frame(conn, frame)

    async def send_event(self, conn, session, event):
        body = event_body(event)
        await self.send_numbered(conn, session, lambda seq: event_message(seq, body))

    def reply_for(self, msg):
        name = msg["request"]
        script = self.replies.get(name) or self.replies.get("*")
        if not script and self.model is not None:
            return self.model_reply(msg)
        if not script:
            return {"Err": f"no scripted reply for {name}"}
        spec = script.pop(0) if len(script) > 1 else script[0]
        if "EchoData" in spec:
            spec = {"EchoData": last_text(bytes.fromhex(msg["body_hex"]))}
        return spec

    def model_reply(self, msg):
        """The toy model's answer to a request, as reply specs."""
        import _velmora_testing as t

        def spec(result):
            return result if "Err" in result else {"raw_hex": t.response_hex(json.dumps(result))}

        try:
            answer = self.model.reply(json.loads(t.request_json(msg["body_hex"])))
        except Exception as error:  # a fault of the toy model fails the request, not the connection
            traceback.print_exc()
            answer = {"Err": f"toy model failed: {type(error).__name__}: {error}"}
        if "stream" in answer:
            return {"stream": [spec(item) for item in answer["stream"]], "pause": answer.get("pause", 0)}
        return spec(answer)

    async def apply(self, conn, session, msg):
        session.applied.append(msg["seq"])
        kind = msg["kind"]
        if msg.get("request") in self.config.get("unanswered", []):
            return
        if kind == "Request":
            spec = self.reply_for(msg)
            if "stream" in spec:
                spec = {"IntArray": []}
            if "Oversize" in spec:
                await self.send_numbered(conn, session, lambda seq: Oversize(spec["Oversize"]))
                return
            resp = encode_response(spec, msg["seq"])
            await self.send_numbered(conn, session, lambda seq: reply_message(seq, resp, msg["seq"]))
        elif kind == "StreamRequest":
            spec = self.reply_for(msg)
            for item in spec.get("stream", [spec]):
                if spec.get("pause"):
                    await asyncio.sleep(spec["pause"])  # a spawn that takes a moment per step
                resp = encode_response(item, msg["seq"])
                await self.send_numbered(
                    conn, session, lambda seq: varint(0) + varint(1) + varint(seq) + varint(0) + resp + varint(msg["seq"]))
            await self.send_numbered(
                conn, session, lambda seq: varint(0) + varint(1) + varint(seq) + varint(1) + varint(msg["seq"]))
        elif kind == "Closed" and not self.config.get("no_close_reply"):
            await self.send_numbered(conn, session, closed_message)

    async def send_ack(self, conn, session):
        if self.config.get("withhold_acks"):
            return
        missing = sorted(s for s in range(session.client_next, max(session.ahead, default=0))
                         if s not in session.ahead)
        await conn.send(varint(1) + varint(session.client_next - 1) + varint(len(missing))
                        + b"".join(varint(m) for m in missing))

    # ---- faults

    async def maybe_cut(self, conn, point):
        """Cuts the connection at a random point of the soak schedule."""
        cuts = self.config.get("random_cuts")
        if not cuts or cuts["left"] <= 0 or self.rng.random() >= cuts["probability"]:
            return False
        if point not in cuts.get("points", [point]):
            return False
        cuts["left"] -= 1
        self.cuts_done = getattr(self, "cuts_done", 0) + 1
        self.cut_points = getattr(self, "cut_points", {})
        self.cut_points[point] = self.cut_points.get(point, 0) + 1
        if point == "mid_frame":
            # A binary frame header announcing 100 bytes, then only part of them.
            conn.transport.write(bytes([0x82, 100]) + os.urandom(40))
        conn.transport.abort()
        return True

    async def cut_on_request(self, conn, msg):
        """Ends the connection when a request arrives for the first time, unanswered (its resend on the
        next connection is answered): {"cut_on_request": {"mode": "rst" | "fin" | "half", "times": N}}."""
        cut = self.config.get("cut_on_request")
        if not cut or cut.get("times", 0) <= 0 or "request" not in msg:
            return False
        cut_seqs = self.__dict__.setdefault("cut_seqs", set())
        if msg["seq"] in cut_seqs:
            return False
        cut_seqs.add(msg["seq"])
        cut["times"] -= 1
        if cut["mode"] == "rst":
            sock = conn.transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.transport.abort()
        elif cut["mode"] == "fin":
            conn.transport.close()
        else:
            conn.transport.write_eof()  # half-closed: the worker still reads, until the client goes
            await asyncio.wait_for(conn.wait_closed(), 60)
        return True

    # ---- one connection

    async def handler(self, conn):
        self.connections += 1
        self.current = conn
        self.notify()
        # Each new connection takes the next point of "cut_connections" (null: none), or once they are used
        # up "cut_every_connection", and is cut there: "open" before anything is sent on it, "greeted" right
        # after its first message (the protocol text), "ponged" once the client's ping has been answered
        # after it, "logged" right after a log line behind it, "session_id" right after the session id.
        cuts = self.config.get("cut_connections")
        cut = cuts.pop(0) if cuts else self.config.get("cut_every_connection")
        query = conn.request.path.partition("?")[2]
        params = dict(p.split("=", 1) for p in query.split("&") if "=" in p)
        sid = params.get("session_id")
        session = self.sessions.get(sid) if sid else None
        reattached = session is not None
        if session is None:
            session = Session(self.config.get("session_id") or str(uuid.uuid4()))
            self.sessions[session.id] = session
        try:
            if cut == "open":
                conn.transport.abort()
                return
            first = self.config.get("first_message", "protocol")
            if first == "protocol":
                await conn.send(self.protocol_text)
            else:
                await self.send_event(conn, session, first)
            if cut == "greeted":
                conn.transport.close()  # what every connection brings first, then its end
                return
            if cut == "ponged":
                # The pong that any websocket server sends by itself, then the end.
                try:
                    await asyncio.wait_for(conn.pinged.wait(), 10)
                except asyncio.TimeoutError:
                    pass
                conn.transport.close()
                return
            if cut == "logged":
                await self.send_event(conn, session, {"Log": "still starting"})
                conn.transport.close()
                return
            before = self.config.get("events_before_session_id", [])
            if cut == "session_id" and not session.sent_session_id:
                # The events before the id and the id in one write, the end of the stream right behind:
                # the client reads them together. What it sends meanwhile stays unread, so that no reset
                # can overtake them; the connection goes once the client has replaced it.
                session.sent_session_id = True
                wire = b""
                for event in [*before, {"SessionId": session.id}]:
                    seq = session.next_seq
                    session.next_seq += 1
                    session.unacked[seq] = event_message(seq, event_body(event))
                    wire += server_frame(2, session.unacked[seq])
                conn.transport.pause_reading()
                conn.transport.write(wire)
                conn.transport.write_eof()
                number = self.connections
                for _ in range(500):
                    if self.connections > number:
                        break
                    await asyncio.sleep(0.01)
                conn.transport.abort()
                return
            for event in before:
                await self.send_event(conn, session, event)
            if not session.sent_session_id and self.config.get("send_session_id", True):
                session.sent_session_id = True
                await self.send_event(conn, session, {"SessionId": session.id})
            # Whatever the client has not acknowledged goes again on a new connection.
            if reattached:
                for seq in sorted(session.unacked):
                    await send_frame(conn, session.unacked[seq])
                    if await self.maybe_cut(conn, "during_resend"):
                        return
            # Bytes a hostile worker writes on every connection, as they are: frames of its own making.
            if self.config.get("raw_on_connect_hex"):
                conn.transport.write(bytes.fromhex(self.config["raw_on_connect_hex"]))
            if self.config.get("silent"):
                conn.transport.pause_reading()
                await asyncio.Event().wait()
            async for message in conn:
                if isinstance(message, str):
                    self.received.append({"frame": "Text", "text": message})
                    continue
                msg = decode_client_frame(message)
                self.received.append(msg)
                if msg["frame"] == "Ack":
                    self.acks.append([msg["rx_contig"], msg["missing"]])
                    self.largest_ack = max(self.largest_ack, len(message))
                    for seq in [s for s in session.unacked if s <= msg["rx_contig"]]:
                        del session.unacked[seq]
                    for seq in msg["missing"]:
                        if seq in session.unacked:
                            await send_frame(conn, session.unacked[seq])
                    self.notify()
                    continue
                self.data_count += 1
                seq = msg["seq"]
                if await self.cut_on_request(conn, msg):
                    return
                if seq >= session.client_next and seq not in session.ahead:
                    session.ahead[seq] = msg
                if await self.maybe_cut(conn, "before_ack"):
                    return
                while session.client_next in session.ahead:
                    ready = session.ahead.pop(session.client_next)
                    session.client_next += 1
                    await self.apply(conn, session, ready)
                    if await self.maybe_cut(conn, "after_reply"):
                        return
                    if await self.maybe_cut(conn, "mid_frame"):
                        return
                await self.send_ack(conn, session)
                self.notify()
                drop_after = self.config.get("drop_after")
                if drop_after and self.data_count >= drop_after[0]:
                    drop_after.pop(0)
                    conn.transport.abort()
                    return
                silent_after = self.config.get("silent_after")
                if silent_after is not None and self.data_count >= silent_after:
                    conn.transport.pause_reading()
                    await asyncio.Event().wait()
        except ConnectionClosed:
            pass  # the client went, or a fault cut the connection
        finally:
            if self.current is conn:
                self.current = None
            self.notify()

    # ---- sends a test asks for

    def keep(self, session, build):
        """Numbers a message and keeps it until the client acknowledges it; gives its bytes."""
        seq = session.next_seq
        session.next_seq += 1
        session.unacked[seq] = build(seq)
        return session.unacked[seq]

    async def deliver(self, conn, frames):
        """Sends kept messages in order. Without a connection, or on one that fails under the send, they wait
        for the next connection, which sends again whatever the client has not acknowledged."""
        if conn is None:
            return {"ok": True, "kept": True}
        try:
            for frame in frames:
                await send_frame(conn, frame)
        except ConnectionClosed:
            return {"ok": True, "kept": True}
        return {"ok": True}

    async def send_command(self, cmd):
        conn = self.current
        if not self.sessions:
            return {"error": "no session"}
        session = next(iter(self.sessions.values()))
        if "event" in cmd:
            body = event_body(cmd["event"])
            return await self.deliver(conn, [self.keep(session, lambda seq: event_message(seq, body))])
        if "closed" in cmd:
            return await self.deliver(conn, [self.keep(session, closed_message)])
        if "response" in cmd and "then" in cmd:
            # A numbered reply, then texts and events, written to the socket together: the client reads them
            # at once.
            req_id = cmd["response"]["req_id"]
            resp = encode_response(cmd["response"]["reply"], req_id)
            wire = b""
            for item in [{"response": None}, *cmd["then"]]:
                if "text" in item:
                    wire += server_frame(1, item["text"].encode())
                elif "response" in item:
                    wire += server_frame(2, self.keep(session, lambda seq: reply_message(seq, resp, req_id)))
                else:
                    log = event_body(item["event"])
                    wire += server_frame(2, self.keep(session, lambda seq: event_message(seq, log)))
            if conn is None:
                return {"ok": True, "kept": True}
            conn.transport.write(wire)
            return {"ok": True}
        if "response" in cmd:
            # A numbered reply to any request id, whether the client sent it or not.
            req_id = cmd["response"]["req_id"]
            resp = encode_response(cmd["response"]["reply"], req_id)
            return await self.deliver(conn, [self.keep(session, lambda seq: reply_message(seq, resp, req_id))])
        if "responses" in cmd:
            # Replies (or the worker's close, {"closed": true}) numbered in the order given, sent in the order
            # of "order" (indexes into them).
            frames = []
            for response in cmd["responses"]:
                if response.get("closed"):
                    frames.append(self.keep(session, closed_message))
                else:
                    resp = encode_response(response["reply"], response["req_id"])
                    req_id = response["req_id"]
                    frames.append(self.keep(session, lambda seq: reply_message(seq, resp, req_id)))
            return await self.deliver(conn, [frames[i] for i in cmd.get("order", range(len(frames)))])
        if "ahead" in cmd:
            return await self.send_ahead(conn, session, cmd["ahead"])
        if "logs" in cmd:
            # Empty log messages numbered from the first to the last given, in order and together, whatever
            # became of those numbers before: a worker that made them up fills the gaps it left.
            first, last = cmd["logs"]
            if conn is None:
                return {"error": "no connection"}
            empty = event_body({"Log": ""})
            conn.transport.write(b"".join(
                server_frame(2, event_message(seq, empty)) for seq in range(first, last + 1)))
            return {"ok": True}
        # The rest is no numbered message, which could wait for a connection.
        if conn is None:
            return {"error": "no connection"}
        try:
            if "raw" in cmd:
                await conn.send(cmd["raw"])
            elif "raw_hex" in cmd:
                # Bytes straight to the socket (frames of the test's making), then, if asked, the end of the
                # connection once they are written.
                conn.transport.write(bytes.fromhex(cmd["raw_hex"]))
                if cmd.get("close"):
                    conn.transport.close()
            elif "pings" in cmd:
                # A peer that pings without end and reads nothing: the pongs pile up at the client.
                conn.transport.pause_reading()
                conn.transport.write(ping_frames(cmd["pings"], cmd.get("ping_size", 125)))
                deadline = asyncio.get_running_loop().time() + cmd.get("timeout", 20)
                while (conn.transport.get_write_buffer_size() > 0
                       and asyncio.get_running_loop().time() < deadline):
                    await asyncio.sleep(0.01)
                return {"ok": True, "unsent": conn.transport.get_write_buffer_size()}
            elif "resume_reading" in cmd:
                conn.transport.resume_reading()
            elif "bytes_hex" in cmd:
                await conn.send(bytes.fromhex(cmd["bytes_hex"]))
            elif "close_frame" in cmd:
                await conn.close(cmd["close_frame"][0], cmd["close_frame"][1])
                reply = conn.protocol.close_rcvd
                self.close_replies.append(None if reply is None else reply.code)
        except ConnectionClosed:
            return {"error": "connection closed"}
        return {"ok": True}

    async def send_ahead(self, conn, session, ahead):
        """Log messages numbered ahead of a reply that they overtake, as a worker that holds back a message
        would send them: the reply takes the next number N, log message i the number
        N + first + i * step (i from 0 to count - 1), each of "log_size" bytes; all of them go before the
        reply, which is kept from then on (before, the worker has nothing to send again when the client
        names it missing). The logs are numbers made up, never sent again."""
        if conn is None:
            return {"error": "no connection"}
        req_id = ahead["reply"]["req_id"]
        n = session.next_seq
        reply = reply_message(n, encode_response(ahead["reply"]["reply"], req_id), req_id)
        offsets = [ahead["first"] + i * ahead.get("step", 1) for i in range(ahead["count"])]
        session.next_seq = n + max(offsets) + 1
        log = event_body({"LogOfSize": ahead.get("log_size", 8)})
        try:
            for offset in offsets:
                await conn.send(event_message(n + offset, log))
            session.unacked[n] = reply
            await conn.send(reply)
        except ConnectionClosed:
            return {"error": "connection closed"}
        return {"ok": True}

    # ---- control

    def state(self):
        sessions = list(self.sessions.values())
        return {
            "connections": self.connections,
            "handshakes": self.handshakes,
            "received": self.received,
            "acks": self.acks,
            "applied": [s.applied for s in sessions],
            "session_ids": [s.id for s in sessions],
            "unacked": [sorted(s.unacked) for s in sessions],
            "cuts": getattr(self, "cuts_done", 0),
            "cut_points": getattr(self, "cut_points", {}),
            "close_replies": self.close_replies,
            "connected": self.current is not None,
            "largest_ack": self.largest_ack,
        }

    async def command(self, cmd):
        name = cmd["cmd"]
        if name == "state":
            return self.state()
        if name == "wait":
            deadline = asyncio.get_running_loop().time() + cmd.get("timeout", 10)
            while True:
                s = self.state()
                data = [m for m in s["received"] if m.get("frame") == "Data"]
                if (s["connections"] >= cmd.get("connections", 0)
                        and len(data) >= cmd.get("data", 0)
                        and len(s["handshakes"]) >= cmd.get("handshakes", 0)):
                    return s
                left = deadline - asyncio.get_running_loop().time()
                if left <= 0:
                    return {"timeout": True, **s}
                self.changed.clear()
                try:
                    await asyncio.wait_for(self.changed.wait(), left)
                except asyncio.TimeoutError:
                    pass
        if name == "configure":
            self.config.update(cmd["config"])
            if "replies" in cmd["config"]:
                self.replies = {k: list(v) for k, v in cmd["config"]["replies"].items()}
            return {"ok": True}
        if name == "drop":
            if self.current is not None:
                self.current.transport.abort()
            return {"ok": True}
        if name == "send":
            return await self.send_command(cmd)
        return {"error": f"unknown command {name}"}


async def main():
    config = json.loads(sys.argv[1]) if len(sys.argv) > 1 else {}
    worker = Worker(config)
    tls = None
    if "tls" in config:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(config["tls"]["cert"], config["tls"]["key"])
    async with serve(worker.handler, "127.0.0.1", config.get("port", 0), ssl=tls,
                     process_request=worker.process_request,
                     process_response=worker.process_response,
                     ping_interval=None, max_size=None, compression=None,
                     open_timeout=config.get("open_timeout", 10)) as server:
        port = server.sockets[0].getsockname()[1]
        print(json.dumps({"port": port}), flush=True)
        loop = asyncio.get_running_loop()
        reader = asyncio.StreamReader()
        await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
        while True:
            line = await reader.readline()
            if not line:
                return
            line = line.strip()
            if not line:
                continue
            cmd = json.loads(line)
            if cmd.get("cmd") == "quit":
                return
            answer = await worker.command(cmd)
            print(json.dumps(answer), flush=True)


if __name__ == "__main__":
    asyncio.run(main())
