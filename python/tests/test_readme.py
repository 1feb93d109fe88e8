"""The examples of README.md and docs/ run as written and print what they show.

Shell sessions (lines starting "$ ") run in bash with the build's programs
on the PATH; the lines shown under a command must come out in that order
("..." stands for lines left out). Paths under /tmp/ go to a test folder
instead. Python blocks run with the build's package.
"""
import os
import re
import shutil
import subprocess
import sys

import pytest

from conftest import SOURCE


def blocks(name, language=""):
    """The fenced blocks of a note whose fence names `language` ("" for none), in order."""
    out, current, fence = [], None, None
    with open(os.path.join(SOURCE, name), encoding="utf-8") as note:
        for line in note:
            if line.startswith("```"):
                if current is None:
                    current, fence = [], line[3:].strip()
                else:
                    if fence == language:
                        out.append("".join(current))
                    current = None
            elif current is not None:
                current.append(line)
    return out


def readme_example():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    section = text[text.index("\n## Python\n"):]
    return re.search(r"```python\n(.*?)```", section, re.S).group(1)


def test_the_readme_example_runs_as_written():
    code = readme_example()
    assert len(code.strip().splitlines()) == 3
    done = subprocess.run([sys.executable, "-c", code + "print(frames.shape, frames.dtype, type(frames).__name__)"],
                          capture_output=True, text=True, cwd=SOURCE)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "DOE^JANE 366\n(2, 8, 8) uint8 ndarray\n"


def _build():
    build = os.environ.get("TAGWALK_BUILD")
    if not build or not os.path.exists(os.path.join(build, "tagwalk")):
        pytest.skip("no build tree (run through tests/run.py)")
    return build


def _shell(script, cwd, tmp_path):
    build = _build()
    # The note's /tmp/ paths first: the build tree itself may lie under /tmp.
    script = script.replace("/tmp/", str(tmp_path) + "/").replace("$PWD/build/release", build)
    env = dict(os.environ, PATH=build + os.pathsep + os.environ["PATH"], COLUMNS="100")
    return subprocess.run(["bash", "-c", script], capture_output=True, text=True, cwd=cwd, env=env, timeout=120)


def sessions(name):
    """(command, the lines shown under it) of every "$ " session of a note."""
    out = []
    for block in blocks(name):
        if not block.startswith("$ "):
            continue
        for part in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, shown = part.partition("\n")
            out.append((re.sub(r"\s+#.*$", "", command), [line for line in shown.splitlines() if line]))
    return out


def _pydicom_test_files():
    pydicom = pytest.importorskip("pydicom")
    return os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")


@pytest.mark.parametrize("note", ["README.md", "docs/dicom-json.md"])
def test_shell_sessions_print_what_they_show(note, tmp_path):
    cwd = SOURCE if note == "README.md" else _pydicom_test_files()
    commands = sessions(note)
    assert commands
    prelude = ""
    for command, shown in commands:
        if command.startswith("export "):
            prelude += command + "\n"
            continue
        done = _shell(prelude + "{ " + command + "; } 2>&1", cwd, tmp_path)
        assert done.returncode == 0, (command, done.stdout, done.stderr)
        lines = done.stdout.splitlines()
        at = 0
        for expected in shown:
            if expected == "...":
                continue
            assert expected in lines[at:], (command, expected, done.stdout)
            at = lines.index(expected, at) + 1


def test_the_readme_index_example_prints_the_lines_shown(tmp_path):
    _pydicom_test_files()
    readme = blocks("README.md")
    script = next(i for i, b in enumerate(readme) if "-m tagwalk index test_files" in b)
    done = _shell(readme[script], SOURCE, tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout == readme[script + 1]


def test_the_python_examples_of_the_notes_run(tmp_path):
    build = _build()
    for folder in ("data", "archive", "a", "b"):
        os.makedirs(tmp_path / folder)
    sample = os.path.join(SOURCE, "data", "sample.dcm")
    for copy in ("data/sample.dcm", "archive/one.dcm", "a/x.dcm", "b/y.dcm", "one.dcm"):
        shutil.copy(sample, tmp_path / copy)
    env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"))
    # What the notes' examples read back: the index of archive/ as SQLite.
    made = subprocess.run([sys.executable, "-m", "tagwalk", "index", "archive", "--out", "index.sqlite"],
                          capture_output=True, text=True, cwd=tmp_path, env=env, timeout=120)
    assert made.returncode == 0, made.stderr
    ran = []
    for note in ("docs/python.md", "docs/index.md"):
        for code in blocks(note, "python"):
            try:
                compile(code, note, "exec")
            except SyntaxError:
                assert "*," in code, code  # a signature, not an example
                continue
            done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, cwd=tmp_path,
                                  env=env, timeout=120)
            assert done.returncode == 0, (note, code, done.stderr)
            ran.append(note)
    assert set(ran) == {"docs/python.md", "docs/index.md"}
