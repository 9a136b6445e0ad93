#!/usr/bin/env python3
"""The project's library graph, read from the build, and the checks that keep the layout honest.

    library_graph.py            rewrites the graph in README.md from a fresh CMake configure
    library_graph.py --check    fails when the README's graph or layout table is out of date, or when a
                                library's sources include a header of a library it does not link

Each library is a folder with a CMakeLists.txt that adds it; its headers live under `src/<prefix>/`, and
`#include "<prefix>/..."` names the library. CMake's graphviz output gives the links.
"""
from __future__ import annotations

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
README = ROOT / "README.md"
BEGIN = "<!-- library-graph:begin -->"
END = "<!-- library-graph:end -->"
# Floors of the tree, from the bottom up, as the README names them.
FLOORS = [
    ("libs", "generic C++ libraries"),
    ("protocol", "the worker protocol"),
    ("core", "the system without Python"),
    ("extension", "the Python extension"),
]
SOURCE_SUFFIXES = {".cpp", ".hpp", ".h"}


def library_folders() -> dict[str, Path]:
    """Target name -> folder, for every library and module the floors' CMakeLists.txt files add."""
    found: dict[str, Path] = {}
    for floor, _ in FLOORS:
        for lists in sorted((ROOT / floor).glob("*/CMakeLists.txt")):
            text = lists.read_text()
            # Test-only and third-party libraries stay out of the graph.
            text = text.split("if(VELMORA_BUILD_TESTS)")[0]
            for name in re.findall(r"(?:add_library|Python_add_library)\((\w+)", text):
                if name != "velmora_ada":
                    found[name] = lists.parent
    return found


def link_graph(python: str) -> dict[str, set[str]]:
    """Direct links between targets, from a configure of the project without tests or benchmarks."""
    with tempfile.TemporaryDirectory() as build:
        dot = Path(build) / "libs.dot"
        cmake = shutil.which("cmake") or str(Path(python).parent / "cmake")
        subprocess.run(
            [cmake, "-S", str(ROOT), "-B", build, f"-DPython_EXECUTABLE={python}",
             "-DVELMORA_BUILD_TESTS=OFF", "-DVELMORA_BUILD_BENCH=OFF", f"--graphviz={dot}"],
            check=True, stdout=subprocess.DEVNULL)
        text = dot.read_text()
    names = dict(re.findall(r'"(node\d+)" \[ label = "([^"]+)"', text))
    graph: dict[str, set[str]] = {name: set() for name in names.values()}
    for a, b in re.findall(r'"(node\d+)" -> "(node\d+)"', text):
        graph[names[a]].add(names[b])
    return graph


def closure(graph: dict[str, set[str]], start: str) -> set[str]:
    seen: set[str] = set()
    stack = list(graph.get(start, ()))
    while stack:
        node = stack.pop()
        if node not in seen:
            seen.add(node)
            stack.extend(graph.get(node, ()))
    return seen


def mermaid(graph: dict[str, set[str]], folders: dict[str, Path]) -> str:
    """The graph among the project's libraries, each edge implied by a longer path left out."""
    ours = {name: graph.get(name, set()) & folders.keys() for name in folders}
    reach = {name: closure(ours, name) for name in ours}
    label = {name: folders[name].relative_to(ROOT).as_posix() for name in folders}
    node_id = {name: label[name].replace("/", "_").replace("-", "_") for name in folders}
    lines = ["```mermaid", "flowchart BT"]
    for floor, title in FLOORS:
        members = sorted((n for n in folders if label[n].split("/")[0] == floor), key=lambda n: label[n])
        lines.append(f'  subgraph {floor}["{floor}/: {title}"]')
        lines += [f'    {node_id[n]}["{label[n]}"]' for n in members]
        lines.append("  end")
    for name in sorted(ours, key=lambda n: label[n]):
        for dep in sorted(ours[name], key=lambda n: label[n]):
            if not any(dep in reach[other] for other in ours[name] if other != dep):
                lines.append(f"  {node_id[name]} --> {node_id[dep]}")
    lines.append("```")
    return "\n".join(lines)


def include_owners(folders: dict[str, Path]) -> dict[str, str]:
    """Include prefix -> the library whose `src/<prefix>/` holds it."""
    owners: dict[str, str] = {}
    for name, folder in folders.items():
        src = folder / "src"
        for child in src.iterdir() if src.is_dir() else ():
            if child.is_dir():
                owners[child.name] = name
    return owners


def include_faults(graph: dict[str, set[str]], folders: dict[str, Path]) -> list[str]:
    owners = include_owners(folders)
    faults = []
    for name, folder in sorted(folders.items()):
        allowed = closure(graph, name) | {name}
        for path in sorted((folder / "src").rglob("*")):
            if path.suffix not in SOURCE_SUFFIXES:
                continue
            for number, line in enumerate(path.read_text().splitlines(), 1):
                match = re.match(r'\s*#\s*include\s+"(([^"/]+)/[^"]*)"', line)
                if match and match.group(2) in owners and owners[match.group(2)] not in allowed:
                    where = path.relative_to(ROOT).as_posix()
                    faults.append(f"{where}:{number}: includes {match.group(1)} of {owners[match.group(2)]}, "
                                  f"which {name} does not link")
    return faults


def table_faults(folders: dict[str, Path]) -> list[str]:
    """The README's layout table names every library folder and no folder that is gone."""
    text = README.read_text()
    table = text[text.index("## Layout"):]
    table = table[:table.index("\n## ", 1)]
    named = set(re.findall(r"^\| `([^`]+)`", table, re.M))
    faults = [f"README layout table names `{path}`, which does not exist"
              for path in sorted(named) if not (ROOT / path).exists()]
    for folder in sorted(folders.values()):
        rel = folder.relative_to(ROOT).as_posix()
        if rel not in named:
            faults.append(f"README layout table does not name the library folder `{rel}`")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--check", action="store_true", help="check instead of rewriting README.md")
    parser.add_argument("--python", default=os.environ.get("VELMORA_PYTHON", sys.executable),
                        help="the Python 3.12 the build is configured with")
    args = parser.parse_args()

    folders = library_folders()
    graph = link_graph(args.python)
    block = f"{BEGIN}\n{mermaid(graph, folders)}\n{END}"
    text = README.read_text()
    current = text[text.index(BEGIN):text.index(END) + len(END)]
    if not args.check:
        README.write_text(text.replace(current, block))
        return 0
    faults = include_faults(graph, folders) + table_faults(folders)
    if current != block:
        faults.append("README's library graph is out of date: run scripts/library_graph.py")
    for fault in faults:
        print(fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
