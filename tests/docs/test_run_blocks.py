#!/usr/bin/env python3
"""The documentation check itself: on a page of small examples, each block that must fail fails with its
FILE:LINE, marked blocks are left alone, and each block runs in a folder of its own laid out like the
repository's root, removed when it passes and kept when it fails."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap
import unittest

RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_blocks.py")

# Each case: a block's text (from its opening fence) and what the report must say of the line it starts on;
# None: it passes. The page is these blocks in order, separated by a line of prose.
CASES = [
    ("```sh\necho hello\n```\n\n```text output\nhello\n```\n", None),
    ("```sh\necho one\nfalse\necho never\n```\n", "block failed: exit status 1"),
    ("```sh\necho hello\n```\n```text output\ngoodbye\n```\n", "differs from the `text output` block"),
    ("```sh interactive\nexit 7\n```\n", None),
    ("```sh hardware\nexit 7\n```\n", None),
    ("```sh interactiv\necho typo\n```\n", "unknown mark 'interactiv'"),
    ("```sh\nbuild/host/kestrel-sim --gdb 3333 &\n(gdb) continue\n```\n", "gdb session text in an sh block"),
    ("```sh\nmake run\n```\n", "the block runs make: mark it `sh interactive`"),
    ("```bash\necho hi\n```\n", "not `bash`"),
    ("```text output\norphan\n```\n", "must come right after an sh block"),
    ("```sh\nsleep 30\n```\n", "did not finish within 2 s"),
    # The layout: the repository's entries and the trees under test resolve from the block's folder, and what
    # it writes under build/ stays in that folder.
    ("```sh\ntest -f tests/scenarios/one.yaml\ntest -x build/host/kestrel-sim\ntest -f build/firmware/kestrel.elf\n"
     "echo written > build/out.txt\ntest ! -e .git\n```\n", None),
    # A block inside a list item: its indentation is not part of the script.
    ("- an item:\n\n  ```sh\n  test \"$(echo indented)\" = indented\n  ```\n", None),
    # A background process the block left behind is ended with it.
    ("```sh\nsleep 300 &\necho $! > \"$PIDS/left.pid\"\n```\n", None),
    # Each block has a fresh folder: nothing of the block before.
    ("```sh\ntouch mine\n```\n\n```sh\ntest ! -e mine\n```\n", None),
]


class RunBlocks(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="kestrel_docs_test_")
        self.keep = False

    def tearDown(self):
        if self.keep:
            print(f"kept: {self.top}", file=sys.stderr)
        else:
            shutil.rmtree(self.top)

    def tree(self):
        """A repository and build trees in miniature."""
        repo, host, fw = (os.path.join(self.top, d) for d in ("repo", "host", "firmware"))
        os.makedirs(os.path.join(repo, "tests", "scenarios"))
        os.makedirs(os.path.join(repo, ".git"))
        open(os.path.join(repo, "tests", "scenarios", "one.yaml"), "w").close()
        os.makedirs(host)
        sim = os.path.join(host, "kestrel-sim")
        with open(sim, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(sim, 0o755)
        os.makedirs(fw)
        open(os.path.join(fw, "kestrel.elf"), "w").close()
        return repo, host, fw

    def run_page(self, text, timeout=2):
        repo, host, fw = self.tree()
        page = os.path.join(repo, "page.md")
        with open(page, "w") as f:
            f.write(text)
        scratch = os.path.join(self.top, "scratch")
        os.makedirs(scratch)
        pids = os.path.join(self.top, "pids")
        os.makedirs(pids)
        env = dict(os.environ, PIDS=pids)
        r = subprocess.run([sys.executable, RUNNER, "--repo", repo, "--host", host, "--firmware", fw,
                            "--timeout", str(timeout), "--tmp", scratch, repo],
                           capture_output=True, text=True, env=env, timeout=120)
        return r, scratch, host, pids

    def test_each_case_is_reported_at_its_line(self):
        page, expect = "", []
        for block, says in CASES:
            line = page.count("\n") + 1 + next(i for i, l in enumerate(block.split("\n")) if "```" in l)
            expect.append((line, says, block))
            page += block + "\nprose\n\n"
        r, scratch, host, pids = self.run_page(page)
        self.keep = True
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        failing = [e for e in expect if e[1]]
        for line, says, block in expect:
            if says is None:
                self.assertNotRegex(r.stdout, rf"(?m)^page\.md:{line}: (?!ok)", block)
            else:
                self.assertRegex(r.stdout, rf"(?m)^page\.md:{line}: .*{re.escape(says)}", block)
        # The two marked blocks are skipped; the six good blocks pass (the last case holds two).
        self.assertIn(f"6 passed, {len(failing)} failed, 2 skipped", r.stdout)
        # Kept: the folders of the blocks that ran and failed (exit status, output, time-out); the others gone.
        kept = sorted(os.listdir(scratch))
        self.assertEqual(len(kept), 3, kept)
        for name in kept:
            self.assertIn(os.path.join(scratch, name), r.stdout)
        self.assertFalse(os.path.exists(os.path.join(host, "out.txt")))
        with open(os.path.join(pids, "left.pid")) as f:
            pid = int(f.read())
        self.assertFalse(os.path.exists(f"/proc/{pid}") and "sleep" in open(f"/proc/{pid}/cmdline").read(),
                         "the block's background process still runs")
        self.keep = False

    def test_a_passing_page_exits_0_and_leaves_nothing(self):
        r, scratch, _, _ = self.run_page(textwrap.dedent("""\
            ```sh
            echo hello; echo world
            ```

            ```text output
            hello
            world
            ```
            """))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("1 passed, 0 failed, 0 skipped", r.stdout)
        self.assertEqual(os.listdir(scratch), [])


if __name__ == "__main__":
    unittest.main()
