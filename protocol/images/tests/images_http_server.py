"""Loopback HTTP server for the image download tests, on 127.0.0.1 only.

Prints "PORT <n>" once listening, then serves until terminated.
  /files/<name>      200 with the bytes of <root>/<name>
  /redirect/<name>   302 to /files/<name>
  /missing           404 with an HTML page
  /slow/<ms>         waits, then 200 "slow"
  /big/<n>           200 declaring and sending n bytes
  /chunked/<n>       200 sending n bytes in chunks, no declared length
  /stall/<ms>        200 declaring 100 bytes, sending 10, then silent for ms
"""
import argparse
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, *args):
        pass

    def reply(self, status, body, content_type="application/octet-stream", extra=()):
        self.send_response(status)
        self.send_header("content-type", content_type)
        for k, v in extra:
            self.send_header(k, v)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.split("/")
        try:
            if self.path.startswith("/files/"):
                name = os.path.join(self.root, os.path.basename(parts[2]))
                if os.path.isfile(name):
                    with open(name, "rb") as f:
                        self.reply(200, f.read())
                else:
                    self.reply(404, b"not found", "text/plain")
            elif self.path.startswith("/redirect/"):
                self.reply(302, b"moved", "text/plain", [("location", "/files/" + parts[2])])
            elif self.path == "/missing":
                self.reply(404, b"<html><body><h1>404 Not Found</h1></body></html>", "text/html")
            elif self.path.startswith("/slow/"):
                time.sleep(min(int(parts[2]), 10000) / 1000.0)
                self.reply(200, b"slow", "text/plain")
            elif self.path.startswith("/big/"):
                n = int(parts[2])
                self.send_response(200)
                self.send_header("content-length", str(n))
                self.end_headers()
                chunk = b"\0" * 65536
                while n > 0:
                    self.wfile.write(chunk[: min(n, len(chunk))])
                    n -= len(chunk)
            elif self.path.startswith("/stall/"):
                self.send_response(200)
                self.send_header("content-length", "100")
                self.end_headers()
                self.wfile.write(b"\0" * 10)
                self.wfile.flush()
                time.sleep(min(int(parts[2]), 10000) / 1000.0)
            elif self.path.startswith("/chunked/"):
                n = int(parts[2])
                self.send_response(200)
                self.send_header("transfer-encoding", "chunked")
                self.end_headers()
                while n > 0:
                    size = min(n, 4096)
                    self.wfile.write(b"%x\r\n" % size + b"\0" * size + b"\r\n")
                    n -= size
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.reply(404, b"not found", "text/plain")
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        # Clients that give up on purpose (size caps, time-outs, cancelled loads) reset connections.
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    args = parser.parse_args()
    Handler.root = args.root
    server = Server(("127.0.0.1", 0), Handler)
    print(f"PORT {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
