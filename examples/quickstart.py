"""A first look at velmora_client: what the module offers a recipe."""

import velmora_client as vc


def main() -> None:
    print("velmora_client offers:")
    for name in vc.__all__:
        obj = getattr(vc, name)
        kind = "class" if isinstance(obj, type) else type(obj).__name__
        signature = getattr(obj, "__text_signature__", None) or ""
        print(f"  {name:<24} {kind:<10} {signature}")
    print(f"DEFAULT_MAX_DRAFT_STEPS = {vc.DEFAULT_MAX_DRAFT_STEPS}")
    print(f"a fresh run id: {vc.utils.uuid_v7()}")

    tool = vc.Tool("search", "Searches the web", {"type": "object", "properties": {}})
    print(tool)


if __name__ == "__main__":
    main()
