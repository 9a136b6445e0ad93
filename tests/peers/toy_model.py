"""The fake worker's "model" mode: deterministic, plausible answers to every model request.

No machine learning happens here. The tokenizer maps each UTF-8 byte to one token; generation
echoes the conversation, calls the first tool it is offered, repeats a tool's answer, and fills a
constrained-decoding schema from what it would have said; log-probabilities, scores and embeddings
are fixed functions of the token ids; training requests are counted and optimizer steps report
step logs computed from what was trained since the last step. Requests arrive and answers leave in
worker JSON: {"Ok": <Response>} or {"Err": text}.
"""

import json
import math
import zlib

BYTE_OFFSET = 16
END, IMAGE = 1, 2
ROLE_TOKENS = {"system": 3, "user": 4, "assistant": 5, "tool": 6}
OTHER_ROLE = 7


def ok(response):
    return {"Ok": response}


def err(text):
    return {"Err": text}


def unit_ok():
    return ok({"Result": "Ok"})


# ---------------------------------------------------------------- tokenizer

def encode(text):
    return [b + BYTE_OFFSET for b in text.encode()]


def decode(tokens):
    return bytes(t - BYTE_OFFSET for t in tokens if BYTE_OFFSET <= t < BYTE_OFFSET + 256).decode(errors="replace")


def fragment_text(fragment):
    (kind, value), = fragment.items()
    if kind in ("Text", "Reasoning"):
        return value
    if kind == "StructuredOutput":
        return value["parsed_json"]
    if kind == "FunctionCall":
        return f"{value['name']}({value['arguments']})"
    if kind == "ToolResponse":
        return value["content"]
    return None  # an image


def tokenize_turn(turn):
    """A turn's tokens with one range per fragment; an image is one token."""
    content, ranges = [], []
    for fragment in turn["content"]:
        text = fragment_text(fragment)
        start = len(content)
        content += [IMAGE] if text is None else encode(text)
        ranges.append({"start": start, "end": len(content)})
    return {"role": turn["role"], "content": content, "image_patches": [], "fragment_ranges": ranges}


def serialize(tokenized_turns):
    """Each turn as its role token, its content and an end token; a turn's weight lies on its content
    and end token (PerToken: each; LastToken: the end token; Normalized: shared out)."""
    tokens, weights, ranges = [], [], []
    for turn, weight in tokenized_turns:
        tokens.append(ROLE_TOKENS.get(turn["role"], OTHER_ROLE))
        weights.append(0.0)
        start = len(tokens)
        tokens += turn["content"] + [END]
        count = len(turn["content"]) + 1
        mult, flavor = weight["mult"], weight["flavor"]
        if flavor == "LastToken":
            weights += [0.0] * (count - 1) + [mult]
        elif flavor == "Normalized":
            weights += [mult / count] * count
        else:
            weights += [mult] * count
        ranges.append([{"start": start + r["start"], "end": start + r["end"]} for r in turn.get("fragment_ranges", [])])
    return {"tokens": tokens, "weights": weights, "image_patches": [], "fragment_ranges": ranges}


def logprob(previous, token):
    """log p(token | previous token): a fixed value in [-2.5, -0.05]."""
    return -0.05 - (zlib.crc32(bytes([previous & 0xFF, token & 0xFF])) % 50) / 20


def score(token, position):
    return round(math.sin(token * 0.7 + position * 0.3), 4)


# ---------------------------------------------------------------- generation

def last_text(turns, role):
    for turn in reversed(turns):
        if turn["role"] == role:
            return "".join(fragment_text(f) or "" for f in turn["content"])
    return ""


def value_for(schema, text, count):
    """A value of a JSON schema made from the text the model would have said."""
    kind = schema.get("type")
    if kind == "object":
        return {name: value_for(sub, text, count) for name, sub in (schema.get("properties") or {}).items()}
    if kind == "array":
        return []
    if kind == "integer":
        return count
    if kind == "number":
        return float(count)
    if kind == "boolean":
        return True
    if kind == "null":
        return None
    return text


def duration(seconds):
    secs = int(seconds)
    return {"secs": secs, "nanos": int(round((seconds - secs) * 1e9))}


class ToyModel:
    """Every model spawned on the fake worker, by model tag."""

    def __init__(self, config):
        self.spawn_steps = int(config.get("spawn_steps", 4))
        self.pause = float(config.get("pause", 0.0))
        self.models = {}
        self.generations = 0

    # ---- requests

    def reply(self, request):
        """The answer to one request: a worker result, or {"stream": [results], "pause": s}."""
        (name, body), = request.items()
        if name == "FrontRequest":
            (group, inner), = body.items()
            (name, body), = inner.items()
        handler = getattr(self, "on_" + name, None)
        if handler is None:
            return err(f"the toy model does not serve {name} requests")
        tag = body.get("model_tag", body.get("source_model_tag"))
        if name not in ("Spawn", "CheckExternalModelConnectivity", "SpawnedModels") and tag is not None \
                and tag not in self.models:
            return err(f"model '{tag}' is not spawned")
        return handler(body)

    def on_Spawn(self, body):
        self.models[body["model_tag"]] = {
            "trainable": body["is_trainable"], "scalar": body["override_with_scalar_head"],
            "pending": [], "steps": 0, "path": body["model_path"],
        }
        total = self.spawn_steps
        items = [ok({"Progress": {"current": i, "total": total, "unit": "Elements"}}) for i in range(1, total)]
        return {"stream": items + [unit_ok()], "pause": self.pause}

    def on_Load(self, body):
        return {"stream": [ok({"Progress": {"current": 1, "total": 1, "unit": "Elements"}}), unit_ok()],
                "pause": self.pause}

    def on_GetModelInfoRequest(self, body):
        return ok({"ModelInfoResponse": {"scalar_head": self.models[body["model_tag"]]["scalar"]}})

    def on_DeallocModel(self, body):
        del self.models[body["model_tag"]]
        return unit_ok()

    def on_CloneInf(self, body):
        source = self.models[body["source_model_tag"]]
        self.models[body["target_model_tag"]] = {**source, "trainable": False, "pending": []}
        return unit_ok()

    def on_Save(self, body):
        name = body["save_path"].removeprefix("model_name://")
        return ok({"SaveResponse": {"final_model_key": f"{body['project']}/{name}"}})

    # tokens

    def on_Tokenize(self, body):
        return ok({"IntArray": encode(body["data"])})

    def on_Detokenize(self, body):
        return ok({"StringResponse": decode(body["data"])})

    def on_TokenizeThread(self, body):
        return ok({"TokenizedTurns": [tokenize_turn(turn) for turn in body["turns"]]})

    def on_SerializeStringThread(self, body):
        return ok({"SerializedThread": serialize([(tokenize_turn(t), w) for t, w in body["turns"]])})

    def on_SerializeTokenizedThread(self, body):
        return ok({"SerializedThread": serialize(body["tokenized_turns"])})

    def on_Forward(self, body):
        tokens = body["tokens"]
        if body["post_processor"] == "Score":
            return ok({"FloatArray": [score(t, i) for i, t in enumerate(tokens)]})
        return ok({"FloatArray": [logprob(a, b) for a, b in zip(tokens, tokens[1:])]})

    def on_EmbeddingRequest(self, body):
        tokens = body["tokens_or_str"].get("Tokens") or encode(body["tokens_or_str"].get("String", ""))
        return ok({"FloatArray": [round(sum(math.cos(t * (k + 1)) for t in tokens) / max(len(tokens), 1), 4)
                                  for k in range(8)]})

    def on_CharToTokenRewards(self, body):
        rewards, out = body["char_rewards"], []
        for i, char in enumerate(body["text"]):
            reward = rewards[i] if i < len(rewards) else 0.0
            out += [reward / len(char.encode())] * len(char.encode())
        return ok({"FloatArray": out})

    # generation

    def answer(self, turns, tools, constrained):
        """(fragments, text) of the next assistant turn."""
        last = turns[-1] if turns else {"role": "user", "content": []}
        if last["role"] == "tool":
            text = last_text(turns, "tool")
        elif tools:
            tool = tools[0]
            self.generations += 1
            arguments = value_for(tool.get("parameters") or {"type": "object"}, last_text(turns, "user"),
                                  len(encode(last_text(turns, "user"))))
            call = {"call_id": f"call_{self.generations}", "name": tool["name"],
                    "arguments": json.dumps(arguments, separators=(",", ":"))}
            return [{"FunctionCall": call}], f"{call['name']}({call['arguments']})"
        else:
            text = "You said: " + last_text(turns, "user")
        if constrained:
            schema = json.loads(constrained["schema"])
            text = json.dumps(value_for(schema, text, len(encode(text))), separators=(",", ":"))
        return [{"Text": text}], text

    def generate_response(self, turns, params, tools):
        fragments, raw = self.answer(turns, tools, params.get("constrained_decoding"))
        limit = params.get("max_num_tokens")
        completion = len(encode(raw))
        if limit is not None and completion > limit:
            raw = decode(encode(raw)[:limit])
            fragments, completion = [{"Text": raw}], limit
        prompt = sum(len(tokenize_turn(t)["content"]) + 2 for t in turns)
        self.generations += 1
        return {
            "fragments": fragments, "raw_completion": raw, "finish_reason": "stop",
            "usage": {"completion_tokens": completion, "prompt_tokens": prompt, "usage_id": None},
            "uuid": f"00000000-0000-4000-8000-{self.generations:012d}",
            "timings": {"kv_cache_allocated": duration(0.0004), "ttft_from_creation": duration(0.004 + prompt * 1e-5),
                        "ttft_from_cache_allocation": duration(0.0035 + prompt * 1e-5),
                        "tbt": duration(0.0012) if completion > 1 else None, "spec_dec_acceptance_rate": None},
        }

    def on_ChatRequest(self, body):
        return ok({"CreateResponse": self.generate_response(body["turns"], body["create_params"], body["tools"])})

    def on_StringCreate(self, body):
        turns = [{"role": "user", "content": [{"Text": body["prompt"]}]}]
        return ok({"CreateResponse": self.generate_response(turns, body["create_params"], None)})

    def token_create(self, prompt_tokens, params):
        turns = [{"role": "user", "content": [{"Text": decode(prompt_tokens)}]}]
        response = self.generate_response(turns, params, None)
        parsed = response["raw_completion"] if params.get("constrained_decoding") else ""
        return ok({"TokenCreateResponse": {
            "data": encode(response["raw_completion"]), "parsed_completion": parsed,
            "timings": response["timings"], "finish_reason": "stop", "usage": response["usage"],
            "uuid": response["uuid"]}})

    def on_TokenizedChatRequest(self, body):
        prompt = [t for turn in body["turns"] if turn["role"] == "user" for t in turn["content"]]
        return self.token_create(prompt, body["create_params"])

    def on_TokenCreate(self, body):
        return self.token_create(body["prompt"], body["create_params"])

    def on_ThreadWithTools(self, body):
        # The workers run the tools at the given addresses; the toy one answers every call itself.
        turns = [dict(turn) for turn in body["turns"]]
        uris = body["create_params"]["tool_uris"]
        if not uris:
            return ok({"Turns": [{"role": "assistant", "content": self.answer(turns, None, None)[0]}]})
        call = {"call_id": f"call_{self.generations + 1}", "name": uris[0], "arguments": "{}"}
        self.generations += 1
        result = f"{uris[0]} answered {len(encode(last_text(turns, 'user')))} tokens"
        return ok({"Turns": [
            {"role": "assistant", "content": [{"FunctionCall": call}]},
            {"role": "tool", "content": [{"ToolResponse": {"call_id": call["call_id"], "content": result}}]},
            {"role": "assistant", "content": [{"Text": result}]},
        ]})

    # training

    def trainable(self, body):
        model = self.models[body["model_tag"]]
        return model if model["trainable"] else None

    def on_TrainRequest(self, body):
        model = self.trainable(body)
        if model is None:
            return err(f"model '{body['model_tag']}' is not trainable")
        weights = body["loss_target"]
        trained = sum(1 for w in weights if w > 0)
        args = body["loss_args"]
        if "advantages" in args:
            # Policy gradient at ratio 1: minus the weighted mean advantage, plus a small entropy term.
            advantages = args["advantages"]["Floats"]["data"]
            total = sum(w * a for w, a in zip(weights, advantages))
            loss = -total / max(sum(weights), 1e-9) + 0.01 * trained / max(len(weights), 1)
        else:
            tokens = body["tokens"]
            nll = [-logprob(a, b) * w for a, b, w in zip(tokens, tokens[1:], weights)]
            loss = sum(nll) / max(sum(weights), 1e-9)
        model["pending"].append((loss, trained))
        return unit_ok()

    def on_TrainTangents(self, body):
        model = self.trainable(body)
        if model is None:
            return err(f"model '{body['model_tag']}' is not trainable")
        model["pending"].append((sum(abs(t) for t in body["tangents"]) / max(len(body["tangents"]), 1),
                                 len(body["targets"])))
        return unit_ok()

    def on_OptimStep(self, body):
        model = self.trainable(body)
        if model is None:
            return err(f"model '{body['model_tag']}' is not trainable")
        pending, model["pending"] = model["pending"], []
        tokens = sum(t for _, t in pending)
        loss = sum(l * t for l, t in pending) / max(tokens, 1)
        model["steps"] += 1
        loss -= (1 - 0.85 ** (model["steps"] - 1)) * abs(loss)  # the toy learns a little with every step
        model["logs"] = {
            "loss": round(loss, 6),
            "grad_norm": round(min(abs(loss) * math.sqrt(tokens) * 0.1, body["max_grad_norm"]), 6),
            "lr": body["lr"], "tokens": tokens,
        }
        return unit_ok()

    def on_GetLogs(self, body):
        model = self.models[body["model_tag"]]
        return ok({"StringResponse": json.dumps(model.get("logs", {}))})
