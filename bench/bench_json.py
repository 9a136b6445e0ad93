"""JSON and compact codecs against their peers, each ratio measured in one run: thread JSON against
orjson (and msgspec) on the same data as dicts, the training body's JSON write against orjson, and its
compact decode against memcpy of the same bytes.

Run with the test build installed (`bash scripts/build.sh`):
    .venv/bin/python bench/bench_json.py
"""

import time
import timeit

import msgspec
import orjson

import _velmora_testing as t
import velmora_client as vc

# Three kinds of text: ASCII, Latin-1 (the str's one-byte form with accents), and a mix of accents,
# dashes and CJK (the two-byte form, characters of every UTF-8 length side by side).
TEXTS = {
    "ASCII": "The quick brown fox jumps over the lazy dog. " * 4,
    "Latin-1": "Größe des Cafés, naïve Ära; déjà vu à la carte. " * 4,
    "mixed": "Größe des Cafés — naïve Ära; 東京の天気は晴れ. " * 4,
}


def best_us(fn, number=2000, repeat=7):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number * 1e6


def thread_and_dicts(text):
    pairs = [("user" if i % 2 == 0 else "assistant", text) for i in range(100)]
    thread = vc.StringThread(pairs)
    data = {
        "turns": [[{"role": r, "content": [{"Text": c}]}, {"flavor": "PerToken", "mult": 1.0}] for r, c in pairs],
        "uuid": None,
    }
    return thread, data


def threads():
    print("100-turn thread (to_json / from_json) against orjson on the same data as dicts")
    encoder, decoder = msgspec.json.Encoder(), msgspec.json.Decoder()
    for name, text in TEXTS.items():
        thread, data = thread_and_dicts(text)
        written = thread.to_json()
        assert orjson.dumps(data).decode() == written, "peers must write the same text"
        ours = best_us(thread.to_json)
        peer = best_us(lambda: orjson.dumps(data))
        msgspec_write = best_us(lambda: encoder.encode(data))
        print(
            f"  {name:8s} {len(written.encode()):6d} bytes  to_json {ours:6.1f} us  orjson.dumps {peer:6.1f} us"
            f"  ratio {ours / peer:.2f}   (msgspec {msgspec_write:6.1f} us)"
        )
        ours = best_us(lambda: vc.StringThread.from_json(written))
        peer = best_us(lambda: orjson.loads(written))
        msgspec_read = best_us(lambda: decoder.decode(written))
        print(
            f"  {name:8s}               from_json {ours:6.1f} us  orjson.loads {peer:6.1f} us"
            f"  ratio {ours / peer:.2f}   (msgspec {msgspec_read:6.1f} us)"
        )


def training_body(tokens=128 * 1024, rounds=30):
    seconds, text = t.train_body_json(tokens, rounds)
    data = orjson.loads(text)
    theirs = orjson.dumps(data)
    # The same values; the texts differ only where the dialects place exponents (1e-6 and below).
    assert orjson.loads(theirs) == data and abs(len(theirs) - len(text)) < len(text) // 1000
    peer = min(timeit.repeat(lambda: orjson.dumps(data), number=1, repeat=rounds))
    ours_rate, peer_rate = len(text) / seconds / 1e9, len(theirs) / peer / 1e9
    print(
        f"training body JSON write ({len(text)} bytes): {ours_rate:.2f} GB/s  orjson {peer_rate:.2f} GB/s"
        f"  speed ratio {ours_rate / peer_rate:.2f}"
    )
    decode, copy, size = t.train_body_compact(tokens, rounds * 10)
    print(
        f"training body compact decode ({size} bytes): {size / decode / 1e9:.2f} GB/s  memcpy {size / copy / 1e9:.2f} GB/s"
        f"  {copy / decode * 100:.0f} % of memcpy"
    )


def main():
    threads()
    training_body()


if __name__ == "__main__":
    main()
