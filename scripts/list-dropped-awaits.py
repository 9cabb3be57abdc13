#!/usr/bin/env python3
"""Lists co_await statements that drop what a send, a save or a write returns.

GCC gives no warning for an awaited result left unused: [[nodiscard]] does
not reach through co_await, and an awaitable<bool> or awaitable<expected<...>>
dropped on its own line looks like a void one. This finds, from the text
alone, each statement `co_await f(...);` or `co_await std::move(x);` (with
`auto x = f(...);` before it) where every coroutine named `f` in the tree
returns something other than void and `f`'s name says it sends, saves or
writes. An explicit `(void)co_await ...;` with its reason above it is not
listed. Names shared by void and non-void coroutines are skipped: the list
is a reading aid, not a proof.

Usage: scripts/list-dropped-awaits.py [repository root]   (exit status 0)
"""
import collections
import pathlib
import re
import subprocess
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".")
FAMILY = re.compile(r"^(send\w*|try_send|ping|close|write\w*|save\w*|persist\w*|store\w*|put\w*|publish\w*|emit\w*|"
                    r"post_\w*|record\w*|flush\w*|transition\w*)$")
DECL = re.compile(r"awaitable<((?:[^<>]|<(?:[^<>]|<(?:[^<>]|<[^<>]*>)*>)*>)*)>\s+(?:[\w:]+::)?(\w+)\s*\(")
STATEMENT = re.compile(r"^([ \t]*)co_await\s+(.*?);", re.M | re.S)
CALL = re.compile(r"(\w+)\s*(?:<[^()]*>)?\s*\(")


def sources():
    listed = subprocess.check_output(["git", "-C", str(ROOT), "ls-files", "libs", "apps", "tests"], text=True)
    return [ROOT / f for f in listed.split() if f.endswith((".cpp", ".hpp"))]


def main():
    texts = {path: path.read_text(encoding="utf-8", errors="replace") for path in sources()}
    results = collections.defaultdict(set)
    for text in texts.values():
        for m in DECL.finditer(text):
            results[m.group(2)].add(" ".join(m.group(1).split()))
    for path, text in sorted(texts.items()):
        for m in STATEMENT.finditer(text):
            awaited = m.group(2).strip()
            moved = re.fullmatch(r"std::move\((\w+)\)", awaited)
            if moved:
                made = list(re.finditer(r"auto\s+" + moved.group(1) + r"\s*=\s*([^;]*);", text[: m.start()]))
                if not made:
                    continue
                awaited = made[-1].group(1)
            call = CALL.search(awaited)
            if not call or not FAMILY.match(call.group(1)):
                continue
            kinds = results.get(call.group(1), set())
            if not kinds or "void" in kinds:
                continue
            line = text.count("\n", 0, m.start()) + 1
            print(f"{path.relative_to(ROOT)}:{line}: {call.group(1)} -> {' | '.join(sorted(kinds))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
