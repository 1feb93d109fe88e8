"""The README's Python example runs as written, from the repository's root."""
import os
import re
import subprocess
import sys

from conftest import SOURCE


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
