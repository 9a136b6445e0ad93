"""Throughput of the evaluation export: 10,000 samples of 10 turns each written as the platform's
JSON texts, in MB/s of JSON text. The peer is the standard library's C-accelerated `json.dumps`
writing the same texts from ready-made dicts (so it does no conversion work of its own).

Run with the package installed (`bash scripts/build.sh`):
    .venv/bin/python bench/bench_eval_export.py
"""

import json
import time

import velmora_client as vc

SAMPLES = 10_000
TURNS = 10
TEXT = "The quick brown fox jumps over the lazy dog; \"quoted\" and tabbed\t text. " * 3


def make_samples():
    samples = []
    for i in range(SAMPLES):
        pairs = [("user" if k % 2 == 0 else "assistant", f"{TEXT} turn {k} of sample {i}") for k in range(TURNS)]
        thread = vc.StringThread(pairs, metadata={"row": i, "split": "test", "tags": ["a", "b"]})
        grades = [vc.Grade(0.25 * (i % 5), "exact_match"), vc.Grade(0.1, "judge", reasoning="close enough")]
        samples.append(vc.EvalSample(vc.EvalSampleInteraction(thread, source="model-a"), grades, "dataset-1"))
    return samples


def peer_dicts(samples):
    """The same records as plain dicts, ready for json.dumps."""
    out = []
    for s in samples:
        thread = s.interaction.thread
        out.append(
            {
                "interaction": {
                    "New": {
                        "turns": [
                            {"role": role, "content": [{"type": "text", "text": text}], "metadata": None}
                            for role, text in thread.messages() + [("assistant", thread.completion())]
                        ],
                        "metadata": thread.metadata,
                        "completion_tokens_count": None,
                        "prompt_tokens_count": None,
                        "model_key": "model-a",
                        "usage_id": None,
                    }
                },
                "grades": [{"value": g.value, "grader_key": g.grader_key, "reasoning": g.reasoning} for g in s.grades],
                "dataset_key": s.dataset_key,
                "id": s.id,
            }
        )
    return out


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    samples = make_samples()
    artifact = vc.EvaluationArtifactBase("bench", "mem://bench", "bench-id")
    seconds, texts = best_of(5, lambda: artifact.samples_to_tessarin_json(samples))
    size = sum(len(t.encode()) for t in texts)

    dicts = peer_dicts(samples)
    dumps = json.JSONEncoder(separators=(",", ":"), ensure_ascii=False).encode
    peer_seconds, peer_texts = best_of(5, lambda: [dumps(d) for d in dicts])
    peer_size = sum(len(t.encode()) for t in peer_texts)

    mbps, peer_mbps = size / seconds / 1e6, peer_size / peer_seconds / 1e6
    print(f"samples x turns:              {SAMPLES} x {TURNS}")
    print(f"JSON text:                    {size / 1e6:8.1f} MB (peer {peer_size / 1e6:.1f} MB)")
    print(f"samples_to_tessarin_json:     {seconds * 1e3:8.1f} ms  {mbps:8.0f} MB/s")
    print(f"json.dumps of ready dicts:    {peer_seconds * 1e3:8.1f} ms  {peer_mbps:8.0f} MB/s")
    print(f"ratio (export / json.dumps):  {mbps / peer_mbps:8.2f}x")


if __name__ == "__main__":
    main()
