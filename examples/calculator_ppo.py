"""A whole job: teach a policy to answer arithmetic questions with a calculator tool, then evaluate it.

The recipe reads its model, grader and dataset from the platform, spawns a training model (the
policy), an inference model (the sampler) and a scoring model (the value model) on the workers, lets
the sampler answer every question with the calculator tool and a structured final answer, trains
the policy with PPO on those rollouts (advantages: the reward minus the value model's score of each
token; one optimizer step per epoch), saves it, evaluates an inference clone of it, uploads the
exported evaluation samples and completes the job. Stages, progress, a checkpoint, the artifact and
a heartbeat are reported to the platform as it goes.

    python examples/calculator_ppo.py --workers wss://WORKERS --platform https://PLATFORM

The job, project and API key come from the environment: TESSARIN_JOB_ID, TESSARIN_PROJECT (default
"default") and TESSARIN_API_KEY, which `get_client` reads as well. `python examples/run_local.py`
runs this recipe against the project's local test peers.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import re
import statistics
import sys
import tempfile
import time
import uuid
from collections.abc import Awaitable, Callable
from dataclasses import dataclass
from pathlib import Path
from typing import Any

from tqdm import tqdm

import velmora_client as vc

SYSTEM_PROMPT = "You are a careful assistant. Use the calculator for arithmetic, then give the final answer."
CALCULATOR = vc.Tool(
    "calculator",
    "Evaluates one arithmetic expression with two integers, such as 17 + 25.",
    {
        "type": "object",
        "properties": {"expression": {"type": "string", "description": "the expression to evaluate"}},
        "required": ["expression"],
    },
)
ANSWER_SCHEMA = json.dumps(
    {"type": "object", "properties": {"answer": {"type": "string"}}, "required": ["answer"]}
)
STAGES: list[tuple[str, int, str | None]] = [
    ("setup", 0, None),
    ("rollouts", 1, None),
    ("training", 2, None),
    ("evaluation", 3, None),
]
MAX_TOOL_ROUNDS = 3
PPO_CLIP = 0.2
LEARNING_RATE = 1e-5
WEIGHT_DECAY = 0.0
MAX_GRAD_NORM = 1.0


@dataclass
class Row:
    """One dataset row: the conversation to answer and its reference answer."""

    prompt: vc.StringThread
    question: str
    reference: str


@dataclass
class Episode:
    """One answered question."""

    row: Row
    thread: vc.StringThread
    tool_calls: list[str]
    answer: str
    reward: float
    first_token_ms: float | None


def calculator(arguments: str) -> str:
    """The tool itself: runs in the recipe, the model only asks for it."""
    try:
        expression = str(json.loads(arguments)["expression"])
    except (ValueError, KeyError, TypeError):
        return 'error: expected {"expression": "..."}'
    match = re.search(r"(-?\d+)\s*([-+*/])\s*(-?\d+)", expression)
    if match is None:
        return "error: not arithmetic"
    a, operator, b = int(match[1]), match[2], int(match[3])
    if operator == "/":
        return "error: division by zero" if b == 0 else f"{a / b:g}"
    return str({"+": a + b, "-": a - b, "*": a * b}[operator])


def final_answer(thread: vc.StringThread) -> str:
    """The answer in the last turn: the structured output's "answer", else its text."""
    for fragment in thread.last_turn_fragments():
        if fragment["type"] == "structured_output":
            try:
                return str(json.loads(fragment["parsed_json"])["answer"]).strip()
            except (ValueError, KeyError, TypeError):
                return fragment["parsed_json"].strip()
    return thread.last_content().strip()


async def solve(model: vc.InferenceModel, row: Row) -> Episode:
    """Answers one question: tool calls are run here and handed back until the model answers."""
    with_tool = model.tools([CALCULATOR])
    structured = with_tool.constrained_decoding(ANSWER_SCHEMA, "json")
    thread, timings = await with_tool.generate(row.prompt, return_timings=True)
    calls: list[str] = []
    for _ in range(MAX_TOOL_ROUNDS):
        requested = [f for f in thread.last_turn_fragments() if f["type"] == "function_call"]
        if not requested:
            break
        for call in requested:
            result = calculator(call["arguments"])
            calls.append(f"{call['name']} -> {result}")
            thread = thread.tool(result, call["call_id"])
        thread = await structured.generate(thread)
    answer = final_answer(thread)
    return Episode(
        row=row,
        thread=thread,
        tool_calls=calls,
        answer=answer,
        reward=1.0 if answer == row.reference else 0.0,
        first_token_ms=timings.ttft_from_creation_ms if timings else None,
    )


async def follow_spawn(progress: Callable[[], Awaitable[float]], label: str) -> None:
    """Shows a spawn's progress until the workers report it complete."""
    with tqdm(total=100, desc=label, bar_format="{desc}: {percentage:3.0f}%|{bar:30}| {elapsed}") as bar:
        done = 0.0
        while done < 1.0:
            done = await progress()
            bar.update(round(done * 100) - bar.n)


class Job:
    """The job's reports to the platform; its blocking calls run off the event loop."""

    def __init__(self, platform: vc.ControlPlaneClient, job_id: str) -> None:
        self.platform = platform
        self.id = job_id

    async def progress(self, stage: str, total: int, done: int, checkpoints: list[str] | None = None) -> None:
        await asyncio.to_thread(self.platform.update_job_progress, self.id, stage, total, done, None, checkpoints)


@dataclass
class Inputs:
    """What the platform knows about the job's model, grader and dataset."""

    model: vc.ModelConfigResponse
    grader: Any  # the host package's grader record
    dataset: vc.DatasetConfigResponse
    rows: list[Row]


async def fetch_inputs(args: argparse.Namespace, platform: vc.ControlPlaneClient, workdir: Path) -> Inputs:
    model = await platform.get_model_config(args.model)
    grader = await platform.get_grader_config(args.grader)
    dataset = await asyncio.to_thread(platform.download_dataset, args.dataset, str(workdir / "dataset.jsonl"))
    rows = []
    for line in Path(dataset.file_path).read_text().splitlines():
        raw = json.loads(line)
        turns = [("system", SYSTEM_PROMPT)] + [(m["role"], m["content"]) for m in raw["prompt"]]
        reference = raw["completion"][-1]["content"]
        prompt = await vc.StringThread.from_dataset(turns, {"reference": reference})
        rows.append(Row(prompt, raw["prompt"][-1]["content"], reference))
    print(f"model    {model.model_key} ({model.velmora_url}, tp {model.tp}, kv cache {model.kv_cache_len}, "
          f"max sequence {model.max_seq_len})")
    about = getattr(grader.config, "description", None) or getattr(grader.config, "criteria", "")
    print(f"grader   {grader.name} ({grader.config.type}): {about}")
    print(f"dataset  {dataset.name} ({dataset.kind}): {len(rows)} rows")
    return Inputs(model, grader, dataset, rows)


@dataclass
class Models:
    policy: vc.TrainingModel  # trained
    sampler: vc.InferenceModel  # answers the questions for training
    values: vc.InferenceModel  # scores each token of a rollout: the baseline of its advantages


async def spawn_models(client: vc.VelmoraClient, config: vc.ModelConfigResponse) -> Models:
    """The policy, the sampler and the value model (with a scalar head), all of the platform's model."""
    builder = client.model(config.velmora_url, kv_cache_len=config.kv_cache_len or 131072)
    if config.tp:
        builder = builder.tp(config.tp)
    if config.max_seq_len:
        builder = builder.max_seqlen(config.max_seq_len)
    policy_future = await builder.spawn_train_with_progress("policy", config.max_seq_len or 4096)
    await follow_spawn(policy_future._await_progress, "spawning policy ")
    sampler_future = await builder.spawn_inference_with_progress("sampler")
    await follow_spawn(sampler_future._await_progress, "spawning sampler")
    values_future = await builder.into_scoring_model().spawn_inference_with_progress("values")
    await follow_spawn(values_future._await_progress, "spawning values ")
    models = Models(await policy_future.get(), await sampler_future.get(), await values_future.get())
    if not models.values.is_scalar():
        raise RuntimeError("the workers spawned the value model without a scalar head")
    return models


async def rollouts(sampler: vc.InferenceModel, rows: list[Row]) -> list[Episode]:
    episodes = await asyncio.gather(*(solve(sampler, row) for row in rows))
    first_tokens = [e.first_token_ms for e in episodes if e.first_token_ms is not None]
    print(f"rollouts by the sampler, with the calculator tool and a structured answer "
          f"(first token after {statistics.fmean(first_tokens or [0.0]):.1f} ms on average):")
    for e in episodes:
        tool = "; ".join(e.tool_calls) or "no tool call"
        print(f"  {e.row.question:<31} {tool}; answer {e.answer!r}, reward {e.reward}")
    return episodes


@dataclass
class Sample:
    """One rollout ready for training: its tokens (every assistant turn weighted) and, per weighted
    token, the log-probability under the policy that is trained and the advantage."""

    tokenized: vc.TokenizedThread
    logprobs: list[float]
    advantages: list[float]


async def prepare(models: Models, episode: Episode) -> Sample:
    tokenized = await models.policy.tokenize_thread(episode.thread.with_weight_all_assistant_turns())
    logprobs, values = await asyncio.gather(models.policy.logprobs_per_token(tokenized),
                                            models.values.score(tokenized))
    if len(values) != len(logprobs):
        raise RuntimeError(f"{len(values)} values for {len(logprobs)} trained tokens")
    return Sample(tokenized, logprobs, [episode.reward - value for value in values])


async def train(models: Models, episodes: list[Episode], epochs: int, job: Job) -> list[dict[str, float]]:
    """PPO over the rollouts, every assistant turn trained, the value model's scores as baseline; one
    optimizer step per epoch. Gives each step's logs."""
    policy = models.policy
    batch = await asyncio.gather(*(prepare(models, episode) for episode in episodes))
    tokens = sum(len(sample.logprobs) for sample in batch)
    mean_logprob = sum(sum(sample.logprobs) for sample in batch) / max(tokens, 1)
    mean_advantage = sum(sum(sample.advantages) for sample in batch) / max(tokens, 1)
    print(f"training the policy with PPO on {len(batch)} rollouts ({tokens} tokens, "
          f"mean log-probability {mean_logprob:.3f}, mean advantage {mean_advantage:.3f}):")
    steps = []
    for epoch in range(epochs):
        for sample in batch:
            await policy.train_ppo(sample.tokenized, sample.logprobs, sample.advantages, PPO_CLIP)
        number = policy.get_optim_step()
        logs = await policy.optim_step(LEARNING_RATE, WEIGHT_DECAY, MAX_GRAD_NORM, True)
        print(f"  step {number}: " + "  ".join(f"{name} {logs[name]:.4g}" for name in sorted(logs)))
        steps.append(logs)
        await job.progress("training", epochs, epoch + 1)
    return steps


async def evaluate(evaluator: vc.InferenceModel, inputs: Inputs, checkpoint: str, job: Job, workdir: Path) -> int:
    """Answers every question again, grades the answers, exports the samples and registers them."""
    evaluated = await asyncio.gather(*(solve(evaluator, row) for row in inputs.rows))
    samples = [
        vc.EvalSample(
            vc.EvalSampleInteraction(e.thread, source=checkpoint),
            [vc.Grade(e.reward, inputs.grader.key, f"answered {e.answer!r}, reference {e.row.reference!r}")],
            inputs.dataset.dataset_key,
        )
        for e in evaluated
    ]
    export = workdir / "calculator-eval.jsonl"
    artifact = vc.EvaluationArtifactBase("calculator-eval", export.as_uri(), str(uuid.uuid4()))
    export.write_text("".join(text + "\n" for text in artifact.samples_to_tessarin_json(samples)))
    upload = await asyncio.to_thread(job.platform.upload_file, str(export), "application/jsonl")
    correct = sum(1 for e in evaluated if e.reward == 1.0)
    await asyncio.to_thread(
        job.platform.register_job_artifact, job.id, artifact.id, artifact.name, artifact.kind,
        {"samples": len(samples), "correct": correct}, upload, "on_registration",
    )
    await job.progress("evaluation", len(inputs.rows), len(evaluated))
    print(f"evaluation of the policy's inference clone: {correct}/{len(evaluated)} correct")
    print(f"artifact {artifact.name}: {len(samples)} samples, {export.stat().st_size} bytes, "
          f"upload {upload}, id {artifact.id}")
    return correct


@dataclass
class Summary:
    rows: int
    rewarded: int
    steps: list[dict[str, float]]
    checkpoint: str
    correct: int

    def lines(self, seconds: float) -> list[str]:
        losses = [f"{logs['loss']:.4g}" for logs in self.steps if "loss" in logs]
        return [
            "summary",
            f"  rollouts    {self.rewarded}/{self.rows} rewarded",
            f"  training    {len(self.steps)} PPO steps, loss {' -> '.join(losses) or 'not logged'}",
            f"  checkpoint  {self.checkpoint}",
            f"  evaluation  {self.correct}/{self.rows} correct",
            f"  time        {seconds:.1f} s",
        ]


async def run(args: argparse.Namespace, job: Job, workdir: Path) -> Summary:
    inputs = await fetch_inputs(args, job.platform, workdir)
    client = await vc.get_client(args.workers, args.gpus)
    with client:
        print(f"workers  {args.workers}, session {client.session_id()}")
        models = await spawn_models(client, inputs.model)
        policy = models.policy
        await job.progress("setup", 3, 3)

        episodes = await rollouts(models.sampler, inputs.rows)
        await job.progress("rollouts", len(inputs.rows), len(episodes))

        steps = await train(models, episodes, args.epochs, job)
        checkpoint = await policy.save("calculator-policy", False)
        taken = policy.get_optim_step() - 1
        user_data = {"loss": steps[-1].get("loss") if steps else None,
                     "reward": statistics.fmean(e.reward for e in episodes)}
        await asyncio.to_thread(
            job.platform.report_checkpoint, job.id, str(uuid.uuid4()), taken, 100.0, {"policy": checkpoint},
            user_data, "training",
        )
        await job.progress("training", args.epochs, args.epochs, [checkpoint])
        print(f"checkpoint {checkpoint} after {taken} steps")

        evaluator = await policy.clone_inf()
        correct = await evaluate(evaluator, inputs, checkpoint, job, workdir)

        # The workers keep a model until it is released; release them while the session is open.
        await asyncio.gather(policy.dealloc(), models.sampler.dealloc(), models.values.dealloc(), evaluator.dealloc())
    rewarded = sum(1 for e in episodes if e.reward == 1.0)
    return Summary(len(inputs.rows), rewarded, steps, checkpoint, correct)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--workers", required=True, help="the workers' address, e.g. wss://workers.example")
    parser.add_argument("--platform", required=True, help="the platform's address, e.g. https://platform.example")
    parser.add_argument("--gpus", type=int, default=1, help="GPUs to ask the workers for")
    parser.add_argument("--model", default="toy-echo-1b", help="model key on the platform")
    parser.add_argument("--grader", default="exact-match", help="grader key on the platform")
    parser.add_argument("--dataset", default="arithmetic", help="dataset key on the platform")
    parser.add_argument("--epochs", type=int, default=2, help="PPO epochs, one optimizer step each")
    args = parser.parse_args()
    job_id = os.environ.get("TESSARIN_JOB_ID")
    if not job_id:
        parser.error("TESSARIN_JOB_ID must name the platform's job")
    project = os.environ.get("TESSARIN_PROJECT", "default")
    platform = vc.ControlPlaneClient(args.platform, os.environ.get("TESSARIN_API_KEY", ""), project)
    job = Job(platform, job_id)
    print(f"job      {job_id} in project {project}")
    platform.mark_running(job_id)
    platform.register_job_stages(job_id, STAGES)
    platform.job_heartbeat(job_id, 1)
    started = time.monotonic()
    try:
        with tempfile.TemporaryDirectory(prefix="calculator-ppo-") as workdir:
            summary = asyncio.run(run(args, job, Path(workdir)))
    except BaseException as error:
        platform.stop_heartbeat()
        try:
            platform.report_job_error(job_id, f"{type(error).__name__}: {error}")
        except vc.VelmoraError as report:
            print(f"could not report the failure to the platform: {report}", file=sys.stderr)
        raise
    platform.stop_heartbeat()
    platform.complete_job(job_id)
    print("\n".join(summary.lines(time.monotonic() - started)))
    print("job      completed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
