#!/usr/bin/env python3
"""Runs the shell examples of the documentation against the built tree.

Every fenced block whose info string is `sh` runs with `bash -e`, in a fresh temporary folder laid out like the
repository's root (its files and folders linked in, and build/host and build/firmware linked to the trees
under test), so that a block reads exactly as a user types it from the root. Each block has a time limit;
what it leaves behind is removed when it passes and kept, with its path printed, when it fails.

Marks after `sh` keep a block from running: `sh interactive` (it builds, waits for a client, runs until
interrupted or needs a second terminal) and `sh hardware` (it needs a real board). A block of the language
`text output` right after an `sh` block is what that block prints on standard output, compared exactly.

Some mistakes fail the check instead of being skipped: gdb session text (`(gdb)` lines) in an sh block,
`make` in a block not marked interactive, an unknown mark, and shell blocks written as bash/shell/console.

usage: run_blocks.py --repo ROOT --host BUILD_HOST --firmware BUILD_FIRMWARE [--timeout S] [--jobs N]
                     [--tmp DIR] FILE.md|FOLDER...
"""
import argparse
import concurrent.futures
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MARKS = {"interactive", "hardware"}
OTHER_SHELLS = {"bash", "shell", "console", "zsh", "shell-session"}
FENCE = re.compile(r"^(?P<indent> *)(?P<fence>`{3,}|~{3,})(?P<info>.*)$")


@dataclasses.dataclass
class Block:
    path: str        # as given on the command line
    line: int        # of the opening fence, from 1
    lang: str
    marks: list
    text: str
    adjacent: bool = False  # only blank lines between the block before it and this one
    expected: str = None    # the `text output` block that follows, if any
    problem: str = None     # a mistake found without running it


def blocks_of(path, shown):
    """The fenced blocks of a Markdown file, each with its language, marks and text; `shown` names the file in
    reports."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    i = 0
    blank_since_last = False
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            blank_since_last = blank_since_last and not lines[i].strip()
            i += 1
            continue
        indent, fence = len(m.group("indent")), m.group("fence")
        words = m.group("info").split()
        start = i + 1
        body = []
        i += 1
        while i < len(lines):
            close = FENCE.match(lines[i])
            if close and close.group("fence")[0] == fence[0] and len(close.group("fence")) >= len(fence) \
                    and not close.group("info").strip():
                break
            # A block inside a list item is indented like its fence.
            body.append(lines[i][indent:] if lines[i][:indent].strip() == "" else lines[i])
            i += 1
        else:
            found.append(Block(shown, start, words[0] if words else "", words[1:], "\n".join(body),
                               problem="fence opened here is never closed"))
            break
        i += 1
        found.append(Block(shown, start, words[0] if words else "", words[1:], "\n".join(body) + "\n",
                           adjacent=bool(found) and blank_since_last))
        blank_since_last = True
    return found


def check(blocks):
    """The blocks that concern this check: shell blocks, and any block with a mistake. Ties each
    `text output` block to the sh block right before it."""
    chosen = []
    previous = None
    for b in blocks:
        if b.lang == "text" and b.marks == ["output"]:
            if previous is None or not b.adjacent or previous.lang != "sh" or previous.marks:
                b.problem = "a `text output` block must come right after an sh block that runs"
            else:
                previous.expected = b.text
        elif b.lang in OTHER_SHELLS:
            b.problem = f"shell examples are `sh` blocks (marked interactive or hardware when they cannot run), not `{b.lang}`"
        elif b.lang == "sh" and not b.problem:
            unknown = [m for m in b.marks if m not in MARKS]
            lines = b.text.split("\n")
            if unknown:
                b.problem = f"unknown mark {' '.join(unknown)!r} (sh blocks take: {', '.join(sorted(MARKS))})"
            elif any(line.lstrip().startswith("(gdb)") for line in lines):
                b.problem = "gdb session text in an sh block: write it as a `gdb` or `text` block"
            elif not b.marks and any(re.match(r"\s*make(\s|$)", line) for line in lines):
                b.problem = "the block runs make: mark it `sh interactive`"
        if b.lang == "sh" or b.problem:
            chosen.append(b)
        previous = b
    return chosen


def lay_out(work, repo, host, firmware):
    """The repository's root as seen from `work`: every entry linked in, build/ of the trees under test."""
    for name in os.listdir(repo):
        if name in ("build", ".git"):
            continue
        os.symlink(os.path.join(repo, name), os.path.join(work, name))
    os.mkdir(os.path.join(work, "build"))
    os.symlink(host, os.path.join(work, "build", "host"))
    os.symlink(firmware, os.path.join(work, "build", "firmware"))


def run(block, args):
    """(passed, report) for one block."""
    where = f"{block.path}:{block.line}"
    if block.problem:
        return False, f"{where}: {block.problem}"
    work = tempfile.mkdtemp(prefix="kestrel_docs_", dir=args.tmp)
    lay_out(work, args.repo, args.host, args.firmware)
    env = dict(os.environ)
    for k in [k for k in env if k.startswith("KSIM_")]:
        del env[k]   # the board's defaults, as a user gets them
    started = time.monotonic()
    # Output to files, not pipes: the block ends when bash does, even if something it started in the
    # background still holds its standard output.
    with tempfile.TemporaryFile() as out_file, tempfile.TemporaryFile() as err_file:
        proc = subprocess.Popen(["bash", "-e", "-c", block.text], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                stdout=out_file, stderr=err_file, start_new_session=True)
        timed_out = False
        try:
            proc.wait(timeout=args.timeout)
        except subprocess.TimeoutExpired:
            timed_out = True
        finally:
            try:
                os.killpg(proc.pid, signal.SIGKILL)   # the block, or what it left running in the background
            except ProcessLookupError:
                pass
            proc.wait()
        out_file.seek(0)
        err_file.seek(0)
        out, err = out_file.read(), err_file.read()
    seconds = time.monotonic() - started
    out, err = out.decode(errors="replace"), err.decode(errors="replace")
    if timed_out:
        why = f"did not finish within {args.timeout:g} s"
    elif proc.returncode != 0:
        why = f"exit status {proc.returncode}"
    elif block.expected is not None and out != block.expected:
        why = "its standard output differs from the `text output` block after it"
    else:
        shutil.rmtree(work)
        return True, f"{where}: ok ({seconds:.1f} s)"
    report = [f"{where}: block failed: {why} ({seconds:.1f} s); its folder is kept: {work}",
              "--- block", block.text.rstrip("\n"), "--- standard output", out.rstrip("\n"),
              "--- standard error", err.rstrip("\n")]
    if block.expected is not None and not timed_out and proc.returncode == 0:
        report += ["--- expected standard output", block.expected.rstrip("\n")]
    return False, "\n".join(report)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--repo", required=True)
    ap.add_argument("--host", required=True, help="the host build tree (build/host)")
    ap.add_argument("--firmware", required=True, help="the firmware build tree (build/firmware)")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds per block")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--tmp", default=None, help="where the blocks' folders go (default: the system's)")
    ap.add_argument("files", nargs="+", help="Markdown files, or folders of them")
    args = ap.parse_args()
    for name in ("repo", "host", "firmware"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    pages = []
    for path in args.files:
        if os.path.isdir(path):
            pages += sorted(os.path.join(path, n) for n in os.listdir(path) if n.endswith(".md"))
        else:
            pages.append(path)
    shell = []
    for path in pages:
        shown = os.path.relpath(path, args.repo) if os.path.abspath(path).startswith(args.repo + os.sep) else path
        try:
            shell += check(blocks_of(path, shown))
        except (OSError, UnicodeDecodeError) as e:
            print(f"{path}: cannot read: {e}")
            return 2
    to_run = [b for b in shell if b.problem or not b.marks]
    skipped = len(shell) - len(to_run)
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(lambda b: run(b, args), to_run))
    failed = 0
    for ok, report in results:
        print(report)
        failed += not ok
    print(f"{len(to_run) - failed} passed, {failed} failed, {skipped} skipped (interactive or hardware)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
