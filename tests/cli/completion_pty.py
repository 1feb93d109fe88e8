"""Bash completion of tagwalk in a real interactive bash on a pseudo-terminal:
keys are typed as a user types them (Tab included), so bash's own word
breaks (COMP_WORDBREAKS, which holds "=") and readline take part.

Each line is completed with Tab, then Ctrl-A and "echo " turn it into a
command that prints what the completion made of it.

Usage: completion_pty.py COMPLETION_SCRIPT PROGRAM_DIR"""

import os
import pty
import re
import select
import shutil
import sys
import tempfile
import time

CASES = [
    ("tagwalk --color=al", "tagwalk --color=always"),
    ("tagwalk --colo", "tagwalk --color"),
    ("tagwalk --format dic", "tagwalk --format dicom-json"),
    ("tagwalk --format=js", "tagwalk --format=json"),
    ("tagwalk --tag StudyInstanceU", "tagwalk --tag StudyInstanceUID"),
    ("tagwalk --tag=PixelRepr", "tagwalk --tag=PixelRepresentation"),
    ("tagwalk --dict=own.dic --tag Zz", "tagwalk --dict=own.dic --tag ZzOnlyInThisDictionary"),
    ("tagwalk --dict own.dic --tag=Zz", "tagwalk --dict own.dic --tag=ZzOnlyInThisDictionary"),
    ("tagwalk --qui", "tagwalk --quiet"),
    ("tagwalk --machine-order=", "tagwalk --machine-order="),  # two values: nothing is chosen
    ("tagwalk ind", "tagwalk index"),
    ("tagwalk --depth 1 scan_o", "tagwalk --depth 1 scan_one.dcm"),
]


def main():
    script, program_dir = sys.argv[1], sys.argv[2]
    bash = shutil.which("bash")
    if not bash:
        print("no bash")
        return 77
    work = tempfile.mkdtemp(prefix="tagwalk-completion-")
    try:
        with open(os.path.join(work, "own.dic"), "w") as f:
            f.write("(0011,0010)\tLO\tZzOnlyInThisDictionary\t1\n")
        open(os.path.join(work, "scan_one.dcm"), "wb").close()
        return run(bash, script, program_dir, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def run(bash, script, program_dir, work):
    env = {"PATH": program_dir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "dumb",
           "HOME": work, "INPUTRC": os.path.join(work, "inputrc"), "PS1": "$ "}
    with open(env["INPUTRC"], "w") as f:
        f.write("set enable-bracketed-paste off\nset bell-style none\n")
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(work)
        os.execve(bash, [bash, "--norc", "--noprofile", "-i"], env)
    typed = "source '%s'\n" % script.replace("'", "'\\''")
    for n, (line, _) in enumerate(CASES):
        typed += line + "\t\x01echo \n" + "echo __case_%d_done\n" % n
    typed += "exit\n"
    os.write(fd, typed.encode())
    output = b""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the terminal's other side is gone
            break
        if not chunk:
            break
        output += chunk
    os.waitpid(pid, 0)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", output.decode("utf-8", "replace")).replace("\r", "")
    lines = text.split("\n")
    failures = []
    for n, (line, expected) in enumerate(CASES):
        try:
            end = lines.index("__case_%d_done" % n)
        except ValueError:
            failures.append("%r: no answer from bash" % line)
            continue
        # The line before the marker's command is echo's output.
        printed = [l for l in lines[:end] if l.startswith("tagwalk")]
        got = printed[-1].rstrip() if printed else None
        if got != expected:
            failures.append("%r completed to %r, expected %r" % (line, got, expected))
        lines = lines[end + 1:]
    for f in failures:
        print(f)
    if failures:
        print("--- the terminal showed:\n" + text[-4000:])
        return 1
    print("%d completions as expected" % len(CASES))
    return 0


if __name__ == "__main__":
    sys.exit(main())
