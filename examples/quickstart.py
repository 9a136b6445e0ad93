"""A first recipe step with velmora_client: build a conversation, edit its weights,
and see what the workers and the platform will receive."""

import asyncio

import velmora_client as vc


async def main() -> None:
    print("velmora_client offers:", ", ".join(vc.__all__))

    thread = (
        vc.StringThread(metadata={"run": vc.utils.uuid_v7()})
        .system("You are a terse assistant.")
        .user("What is the capital of France?")
        .assistant("Paris.")
    )
    print(thread)
    print("messages sent for generation:", thread.messages())
    print("turn weights:", thread.get_turn_weights())
    print("only the last answer trained:", thread.with_weight_last_assistant_turn().get_turn_weights())

    # Dataset rows become threads the same way recipes read them from files.
    rows = [("user", "Name a prime number."), ("assistant", [{"type": "text", "value": "7"}])]
    from_rows = await vc.StringThread.from_dataset(rows, metadata=None)
    print("from a dataset row:", from_rows.get_turns())

    text = thread.to_json()
    print(f"JSON form ({len(text)} bytes):", text)
    assert vc.StringThread.from_json(text).to_json() == text


if __name__ == "__main__":
    asyncio.run(main())
