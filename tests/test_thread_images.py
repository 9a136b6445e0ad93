"""Images in threads: data URLs, files and downloads from a loopback server."""

import asyncio
import base64
import http.server
import struct
import sys
import textwrap
import threading
import time
import zlib

import pytest

import velmora_client as vc

ST = vc.StringThread


def png_bytes(width=2, height=1, rgba=(255, 0, 0, 255)):
    """A tiny RGBA PNG made by hand."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    raw = b"".join(b"\x00" + bytes(rgba) * width for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def data_url(data, media="image/png"):
    return f"data:{media};base64," + base64.b64encode(data).decode()


def image_turn(url, key="url"):
    return [("user", [{"type": "image", key: url}, {"type": "text", "text": "what is it?"}])]


@pytest.fixture(scope="module")
def server():
    """A loopback HTTP server: /ok.png is an image, /missing gives 404, /text is not an image."""
    body = png_bytes(3, 2)

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/slow":
                import time

                time.sleep(3)
                status, payload, kind = 200, body, "image/png"
            elif self.path == "/ok.png":
                status, payload, kind = 200, body, "image/png"
            elif self.path == "/text":
                status, payload, kind = 200, b"hello", "text/plain"
            else:
                status, payload, kind = 404, b"<html>not here</html>", "text/html"
            self.send_response(status)
            self.send_header("Content-Type", kind)
            self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            self.wfile.write(payload)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    worker = threading.Thread(target=httpd.serve_forever, daemon=True)
    worker.start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


def test_data_url_image_round_trips_through_fragments():
    # The media type of a data URL is ignored: the content decides.
    t = asyncio.run(ST.from_fragments(image_turn(data_url(png_bytes(), "image/jpeg"))))
    (role, (image, text)), = t.get_fragments()
    assert image["type"] == "image" and image["url"].startswith("data:image/png;base64,")
    assert t.messages() == [("user", "<|image|>what is it?")]
    again = asyncio.run(ST.from_fragments(t.get_fragments()))
    assert again.get_fragments() == t.get_fragments()
    assert ST.from_json(t.to_json()).get_fragments() == t.get_fragments()
    assert '{"Image":[113,111,105,102,' in t.to_json()  # QOI bytes begin with "qoif"


def test_local_file_and_dataset_value_key(tmp_path):
    path = tmp_path / "pixel.png"
    path.write_bytes(png_bytes())
    t = asyncio.run(ST.from_dataset(image_turn(str(path), key="value"), None))
    assert t.get_fragments()[0][1][0]["type"] == "image"


def test_local_files_are_read_without_the_interpreter_lock(tmp_path):
    """Another thread runs while a local image file is read; with a long switch interval it could only
    run if the reading thread gave up the lock."""
    path = tmp_path / "zeros.png"
    with open(path, "wb") as f:
        f.truncate(64 << 20)  # sparse: read whole, then refused as no image
    counter = 0
    stop = False

    def count():
        nonlocal counter
        while not stop:
            counter += 1
            time.sleep(0)  # gives up the lock at once when another thread wants it

    worker = threading.Thread(target=count)
    worker.start()
    interval = sys.getswitchinterval()
    try:
        while counter == 0:
            time.sleep(0.001)
        sys.setswitchinterval(100)
        coro = ST.from_fragments(image_turn(str(path)))
        before = counter
        try:
            coro.send(None)
        except vc.VelmoraError as error:
            failure = str(error)
        during = counter - before
    finally:
        sys.setswitchinterval(interval)
        stop = True
        worker.join()
    assert failure == "error embedding image: The image format could not be determined"
    assert during > 100


def test_download(server):
    t = asyncio.run(ST.from_fragments(image_turn(server + "/ok.png")))
    assert t.get_fragments()[0][1][0]["url"].startswith("data:image/png;base64,")


@pytest.mark.parametrize("path", ["/missing", "/text"])
def test_failed_downloads_are_errors(server, path):
    with pytest.raises(vc.VelmoraError) as info:
        asyncio.run(ST.from_fragments(image_turn(server + path)))
    assert str(info.value).startswith("error embedding image: ")
    with pytest.raises(vc.VelmoraError) as info:
        asyncio.run(ST.from_dataset(image_turn(server + path), None))
    assert str(info.value).startswith("Invalid dataset format: Failed to load image: ")


def test_bad_image_sources(tmp_path):
    for source in (str(tmp_path / "absent.png"), data_url(b"not an image")):
        with pytest.raises(vc.VelmoraError, match="^error embedding image: "):
            asyncio.run(ST.from_fragments(image_turn(source)))


def test_downloads_run_while_the_loop_stays_free(server):
    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0)

        task = asyncio.create_task(ticker())
        threads = await asyncio.gather(*(ST.from_fragments(image_turn(server + "/ok.png")) for _ in range(5)))
        task.cancel()
        assert len(threads) == 5 and ticks > 0

    asyncio.run(main())


def test_exit_with_a_download_in_flight(server, run_python):
    """Leaving the interpreter while a dropped download still runs ends the process cleanly."""
    code = (
        "import asyncio, velmora_client as vc\n"
        "async def main():\n"
        f"    task = asyncio.ensure_future(vc.StringThread.from_fragments([('user', [{{'type': 'image', 'url': '{server}/slow'}}])]))\n"
        "    await asyncio.sleep(0.01)\n"
        "    task.cancel()\n"
        "asyncio.run(main())\n"
        "print('done')\n"
    )
    for _ in range(10):
        done = run_python(code)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "done\n"


# Ways to leave the interpreter while a download's coroutine is still waiting and nobody cancels it.
PENDING_AT_EXIT = {
    "a task on a loop that is no longer run": """
        loop = asyncio.new_event_loop()
        task = loop.create_task(load())
        loop.run_until_complete(asyncio.sleep(0.1))
        """,
    "a daemon thread": """
        threading.Thread(target=lambda: asyncio.run(load()), daemon=True).start()
        time.sleep(0.3)
        """,
    "a coroutine driven by hand and kept past the interpreter's end": """
        import ctypes
        async def main():
            pending = load()
            pending.send(None)
            ctypes.pythonapi.Py_IncRef(ctypes.py_object(pending))
        asyncio.run(main())
        """,
}


@pytest.mark.parametrize("how", PENDING_AT_EXIT)
def test_exit_while_a_download_still_waits(server, run_python, how):
    """The download ends after the interpreter is gone; its wake-up must touch nothing of it."""
    code = textwrap.dedent(
        f"""
        import asyncio, threading, time, velmora_client as vc
        def load():
            return vc.StringThread.from_fragments([("user", [{{"type": "image", "url": "{server}/slow"}}])])
        """
    ) + textwrap.dedent(PENDING_AT_EXIT[how]) + "print('leaving')\n"
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "leaving\n"


def test_exit_while_a_wake_up_is_inside_the_loop(server, run_python):
    """The script ends while the wake-up of a finished download is still inside the loop's
    call_soon_threadsafe, which gives up the interpreter lock (held there on purpose here), and the
    interpreter's finalization (slowed by an object of a module it clears) lasts until after that
    call wants the lock back."""
    code = textwrap.dedent(
        f"""
        import asyncio, sys, time, types, velmora_client as vc
        class SlowWakeLoop(asyncio.SelectorEventLoop):
            def call_soon_threadsafe(self, *args, **kwargs):
                handle = super().call_soon_threadsafe(*args, **kwargs)
                time.sleep(0.2)
                return handle
        class Lingering:
            def __del__(self, sleep=time.sleep):
                sleep(1)
        sys.modules["lingering"] = types.ModuleType("lingering")
        sys.modules["lingering"].value = Lingering()
        loop = SlowWakeLoop()
        fragments = [("user", [{{"type": "image", "url": "{server}/ok.png"}}])]
        loop.run_until_complete(vc.StringThread.from_fragments(fragments))
        print("done")
        """
    )
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "done\n"
