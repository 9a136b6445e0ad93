"""Loopback peers for the HTTP client tests: an HTTP(S) server and an HTTP proxy on 127.0.0.1.

Prints "PORT <n> H2 <yes|no>" once listening, then serves until terminated.
  --mode server [--cert C --key K]   /echo, /redirect/<n>, /status/<code>, /slow/<ms>,
                                      /drip/<n>/<ms> (HTTP/1.1: n body bytes, one every ms)
  --mode proxy --log FILE             absolute-form requests are answered by the proxy itself,
                                      CONNECT is tunnelled; each request line is appended to FILE
"""
import argparse
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

try:
    import h2.config
    import h2.connection
    import h2.events
    HAVE_H2 = True
except ImportError:
    HAVE_H2 = False


def route(method, path, headers, body, proto):
    """Returns (status, headers, body) for a request."""
    if path.startswith("/echo"):
        payload = {"method": method, "path": path, "headers": headers, "body": body.decode("utf-8", "replace"),
                   "proto": proto}
        return 200, [("content-type", "application/json")], json.dumps(payload).encode()
    if path.startswith("/redirect/"):
        n = int(path.split("/")[2])
        if n <= 0:
            return 200, [("content-type", "text/plain")], b"done"
        return 302, [("location", f"/redirect/{n - 1}")], b"moved"
    if path.startswith("/status/"):
        code = int(path.split("/")[2])
        return code, [("content-type", "text/plain")], f"status {code}".encode()
    if path.startswith("/slow/"):
        time.sleep(min(int(path.split("/")[2]), 10000) / 1000.0)
        return 200, [("content-type", "text/plain")], b"slow"
    return 404, [("content-type", "text/plain")], b"not found"


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        if self.path.startswith("/drip/"):
            count, pause = (int(part) for part in self.path.split("/")[2:4])
            self.send_response(200)
            self.send_header("content-length", str(count))
            self.end_headers()
            try:
                for _ in range(count):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(min(pause, 10000) / 1000.0)
            except OSError:
                pass  # a client that gave up
            return
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        status, extra, payload = route(self.command, self.path, headers, body, "HTTP/1.1")
        self.send_response(status)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(payload)

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def serve_h2(conn):
    config = h2.config.H2Configuration(client_side=False, header_encoding="utf-8")
    h2c = h2.connection.H2Connection(config=config)
    h2c.initiate_connection()
    conn.sendall(h2c.data_to_send())
    streams = {}
    conn.settimeout(30)
    while True:
        data = conn.recv(65535)
        if not data:
            return
        for event in h2c.receive_data(data):
            if isinstance(event, h2.events.RequestReceived):
                streams[event.stream_id] = [dict(event.headers), b""]
            elif isinstance(event, h2.events.DataReceived):
                streams[event.stream_id][1] += event.data
                h2c.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                hdrs, body = streams.pop(event.stream_id)
                plain = {k: v for k, v in hdrs.items() if not k.startswith(":")}
                status, extra, payload = route(hdrs[":method"], hdrs[":path"], plain, body, "HTTP/2")
                h2c.send_headers(event.stream_id, [(":status", str(status)), ("content-length", str(len(payload)))] + extra)
                h2c.send_data(event.stream_id, payload, end_stream=True)
            elif isinstance(event, h2.events.ConnectionTerminated):
                conn.sendall(h2c.data_to_send())
                return
        conn.sendall(h2c.data_to_send())


class TlsServer(ThreadingHTTPServer):
    daemon_threads = True
    context = None

    def finish_request(self, request, client_address):
        try:
            conn = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # a client that refused our certificate
        if conn.selected_alpn_protocol() == "h2":
            try:
                serve_h2(conn)
            finally:
                conn.close()
            return
        self.RequestHandlerClass(conn, client_address, self)


class ProxyHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = None

    def log_message(self, *args):
        pass

    def note(self):
        with open(self.log_path, "a") as f:
            f.write(self.requestline + "\n")

    def do_CONNECT(self):
        self.note()
        host, port = self.path.rsplit(":", 1)
        if host != "127.0.0.1":
            self.send_error(403)
            return
        upstream = socket.create_connection((host, int(port)), timeout=10)
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        client = self.connection
        done = threading.Event()

        def pump(src, dst):
            try:
                while not done.is_set():
                    data = src.recv(65536)
                    if not data:
                        break
                    dst.sendall(data)
            except OSError:
                pass
            done.set()

        t = threading.Thread(target=pump, args=(upstream, client), daemon=True)
        t.start()
        pump(client, upstream)
        t.join(5)
        upstream.close()
        self.close_connection = True

    def answer(self):
        self.note()
        length = int(self.headers.get("content-length") or 0)
        if length:
            self.rfile.read(length)
        payload = f"proxied {self.command} {self.path}".encode()
        self.send_response(200)
        self.send_header("content-length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = answer


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["server", "proxy"], default="server")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--log")
    args = parser.parse_args()
    if args.mode == "proxy":
        ProxyHandler.log_path = args.log
        server = ThreadingHTTPServer(("127.0.0.1", 0), ProxyHandler)
        server.daemon_threads = True
        h2_offered = False
    elif args.cert:
        server = TlsServer(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        ctx.set_alpn_protocols(["h2", "http/1.1"] if HAVE_H2 else ["http/1.1"])
        server.context = ctx
        h2_offered = HAVE_H2
    else:
        server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        server.daemon_threads = True
        h2_offered = False
    print(f"PORT {server.server_address[1]} H2 {'yes' if h2_offered else 'no'}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
