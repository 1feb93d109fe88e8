"""How the index runs: the exit statuses of the command, a plain script
with no main guard, the choice between this process and a local cluster,
and the progress line from the start."""

import os
import pty
import shutil
import subprocess
import sys
import time

import pytest

import tagwalk
from tagwalk import _index as ix

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import dicomfixture as fx  # noqa: E402

PYTHON = sys.executable


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    folder = tmp_path_factory.mktemp("archive")
    body = fx.text(0x0010, 0x0020, "LO", "ID1") + fx.us(0x0028, 0x0010, 64)
    for i in range(40):
        fx.write(str(folder / f"{i:02d}.dcm"), fx.file_bytes(body))
    (folder / "not_dicom.txt").write_text("text\n")
    return folder


def run_index(*arguments, timeout=120):
    return subprocess.run([PYTHON, "-m", "tagwalk", "index", *arguments], capture_output=True, text=True,
                          timeout=timeout)


def test_exit_statuses(archive, tmp_path):
    (tmp_path / "file").write_bytes(b"")
    cases = [
        # arguments, status, a word the one message line holds
        ([str(archive), "--out", str(tmp_path / "ok.csv")], 0, "41 files"),
        ([str(archive / "no_such_dir")], 1, "no_such_dir: No such file or directory"),
        ([str(archive), str(tmp_path / "missing.dcm")], 1, "missing.dcm: No such file or directory"),
        ([str(archive), "--out", str(tmp_path / "no_dir" / "x.csv")], 1, "cannot write"),
        ([str(archive), "--scheduler", "tcp://127.0.0.1:1"], 1, "cannot reach the scheduler at tcp://127.0.0.1:1"),
        ([str(archive), "--scheduler", "garbage"], 2, "tcp://HOST:PORT"),
        ([str(archive), "--scheduler", "tcp://127.0.0.1:99999"], 2, "tcp://HOST:PORT"),
        ([str(archive), "--workers", "-1"], 2, "--workers"),
        ([str(archive), "--workers", "two"], 2, "--workers"),
        ([str(archive), "--batch-size", "0"], 2, "--batch-size"),
        ([str(archive), "--out", str(tmp_path / "x.txt")], 2, ".sqlite"),
        ([str(archive), "--tags", "NoSuchKeyword"], 2, "NoSuchKeyword"),
        ([], 2, "usage"),
    ]
    for arguments, status, word in cases:
        done = run_index(*arguments)
        assert done.returncode == status, (arguments, done.stderr)
        assert word in done.stderr and "Traceback" not in done.stderr, (arguments, done.stderr)
        if status == 1:
            assert len(done.stderr.strip().splitlines()) == 1, done.stderr
    assert sorted(os.listdir(tmp_path)) == ["file", "ok.csv"]  # no half tables left


def test_a_source_that_cannot_be_listed_raises_and_one_inside_is_a_row(archive, tmp_path):
    with pytest.raises(FileNotFoundError):
        tagwalk.index([str(archive), str(tmp_path / "gone")], workers=0)
    (tmp_path / "file").write_bytes(b"")
    with pytest.raises(NotADirectoryError):
        ix.list_files(str(tmp_path / "file" / "below"))


SCRIPT = """
import sys
import tagwalk
table = tagwalk.index(sys.argv[1] if len(sys.argv) > 1 else {archive!r}, workers=2)
print("rows", len(table), int(table["ok"].sum()))
"""


@pytest.mark.parametrize("how", ["file", "stdin"])
def test_a_plain_script_without_a_main_guard(archive, tmp_path, how):
    # The cluster's worker processes must not run the script again.
    script = SCRIPT.format(archive=str(archive))
    if how == "file":
        path = tmp_path / "script.py"
        path.write_text(script)
        done = subprocess.run([PYTHON, str(path), str(archive)], capture_output=True, text=True, timeout=120,
                              cwd=tmp_path)
    else:
        done = subprocess.run([PYTHON, "-"], input=script, capture_output=True, text=True, timeout=120,
                              cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["rows 41 41"]
    assert "Traceback" not in done.stderr and "freeze_support" not in done.stderr, done.stderr


CHOICE = """
import sys
import tagwalk
from tagwalk._index import run
if len(sys.argv) > 2:
    run._CLUSTER_WORTH, run._MEASURE_SECONDS, run._HERE_BATCH = 0.0, 0.0, 8
table = tagwalk.index(sys.argv[1])
print(len(table), "distributed" in sys.modules, table.equals(tagwalk.index(sys.argv[1], workers=0)))
"""


def test_a_small_archive_is_read_here_and_a_large_one_goes_to_a_cluster(archive):
    small = subprocess.run([PYTHON, "-c", CHOICE, str(archive)], capture_output=True, text=True, timeout=120)
    assert small.returncode == 0, small.stderr
    assert small.stdout.split() == ["41", "False", "True"]  # no engine imported, no cluster started
    # Where reading the rest here looks longer than a cluster's start (made
    # so here by a threshold of nothing), the rest goes to a local cluster,
    # and the table is the same.
    large = subprocess.run([PYTHON, "-c", CHOICE, str(archive), "large"], capture_output=True, text=True,
                           timeout=120)
    assert large.returncode == 0, large.stderr
    assert large.stdout.split() == ["41", "True", "True"]


def test_the_progress_line_is_drawn_before_any_file_is_read(archive):
    controller, terminal = pty.openpty()
    process = subprocess.Popen([PYTHON, "-m", "tagwalk", "index", str(archive), "--workers", "1",
                                "--out", str(archive.parent / "progress.csv")],
                               stdout=subprocess.DEVNULL, stderr=terminal)
    os.close(terminal)
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    assert process.wait(timeout=120) == 0
    draws = [d for d in shown.decode().split("\r") if "files/s" in d]
    # Drawn once the files are listed, before the cluster starts; the last draw counts them all.
    assert draws[0].startswith("[") and "] 0/41 files" in draws[0], draws
    assert any("] 41/41 files" in d for d in draws), draws
    assert "\r\x1b[Ktagwalk index: 41 files in " in shown.decode()  # the line cleared for the summary


def test_verdicts_are_the_readers(archive, tmp_path):
    # The same rule as tagwalk.read and the tree: a text file is probably
    # not DICOM although the call returns; a file that fails is an error.
    vanishing = tmp_path / "gone.dcm"
    shutil.copyfile(archive / "00.dcm", vanishing)
    listed = ix.list_files([str(archive), str(vanishing)])
    os.unlink(vanishing)
    frame = ix.batch._frame([ix.batch.read_columns(listed, "", ix.columns_for()[0])], ix.columns_for()[1])
    verdicts = dict(zip(frame["path"].map(os.path.basename), frame["verdict"]))
    assert verdicts["00.dcm"] == tagwalk.read(str(archive / "00.dcm")).verdict == "read"
    assert verdicts["not_dicom.txt"] == tagwalk.read(str(archive / "not_dicom.txt")).verdict == "probably not DICOM"
    assert verdicts["gone.dcm"] == "error"
    assert frame.loc[frame["path"].str.endswith("not_dicom.txt"), "ok"].item()
