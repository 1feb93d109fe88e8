"""tagwalk.index: the table against per-file reads, the cluster against the
in-process run, a killed worker, errors as rows, the command line."""

import os
import shutil
import signal
import subprocess
import sys
import time
import warnings

import pandas as pd
import pandas.testing as pdt
import pytest



import tagwalk
from tagwalk import values

from tagwalk import _index as ix  # the package; tagwalk.index is its function

pydicom = pytest.importorskip("pydicom")
DATA = os.path.join(os.path.dirname(pydicom.__file__), "data")
SOURCES = [os.path.join(DATA, "test_files"), os.path.join(DATA, "charset_files")]
PYTHON = sys.executable

# Beside the default set: a top-level sequence, binary values, multi-valued
# text numbers and binary numbers, a character-set text.
EXTRA_TAGS = ["BeamSequence", "StructureSetROISequence", "ContentSequence", "PixelData", "FileMetaInformationVersion",
              "ImagePositionPatient", "PixelSpacing", "WindowCenter", "SmallestImagePixelValue",
              "InstanceNumber", "SliceThickness", "ImageType", "InstitutionName", "FrameIncrementPointer",
              "GridFrameOffsetVector", (0x0009, 0x0010)]
TAGS = list(ix.DEFAULT_TAGS) + EXTRA_TAGS


TEXT_AND_NUMBER_VRS = {"AE", "AS", "CS", "DA", "DS", "DT", "IS", "LO", "PN", "SH", "TM", "UC", "UI", "LT", "ST",
                       "UT", "UR", "US", "SS", "UL", "SL", "FL", "FD", "UV", "SV", "AT"}


def tag_text(value):
    return "(%04X,%04X)" % value if isinstance(value, tuple) else value


def expected_cell(element, charset):
    """The documented table form of one element, from tagwalk.read's own
    element: item count, length, or the decoded value (one value as itself,
    IS and DS as numbers, several joined by backslashes)."""
    if element.items is not None:
        return sum(1 for item in element.items if item.tag == (0xFFFE, 0xE000))
    vr = element.shown_vr
    if vr not in TEXT_AND_NUMBER_VRS:
        return element.length
    value = values.decode(element, charset=charset)
    if isinstance(value, list):
        if not value:
            return None
        if len(value) > 1:
            return "\\".join(tag_text(v) if not isinstance(v, (int, float)) else repr(v) for v in value)
        value = value[0]
    value = tag_text(value)
    if isinstance(value, str) and value and vr in ("IS", "DS"):
        try:
            return int(value) if vr == "IS" else float(value)
        except ValueError:
            return value
    return value


def expected_row(path, tag_columns):
    size = os.stat(path).st_size
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        try:
            result = tagwalk.read(path)
        except tagwalk.TagwalkError as error:
            return {"path": path, "size": size, "ok": False, "error_id": error.identifier,
                    "error_text": error.text, "verdict": "error"}
    row = {"path": path, "size": size, "ok": True, "error_id": None, "error_text": None,
           "warnings": len(result.warnings),
           "warning_ids": ";".join(dict.fromkeys(w.identifier for w in result.warnings)) or None,
           "transfer_syntax": result.description["Txfr"], "byte_order": result.description["Endian"],
           "vr_mode": result.description["VR"], "verdict": result.verdict}
    charset = result.charset
    for pair, name in tag_columns:
        element = result.get(pair)
        row[name] = None if element is None else expected_cell(element, charset)
        row[name + ix.OFFSET_SUFFIX] = None if element is None else element.location
    return row


def same(a, b):
    if a is None or b is None or (isinstance(a, float) and pd.isna(a)):
        return (a is None or pd.isna(a)) and (b is None or pd.isna(b))
    return type(a) is type(b) and a == b


@pytest.fixture(scope="module")
def in_process():
    assert tagwalk.index is ix.index
    return tagwalk.index(SOURCES, TAGS, workers=0, offsets=True)


def test_index_equals_per_file_reads(in_process):
    tag_columns, names = ix.columns_for(TAGS, offsets=True)
    table = in_process
    assert list(table.columns) == names
    listed = ix.list_files(SOURCES)
    assert list(table["path"]) == listed and len(listed) == len(set(listed)) > 150
    differences = []
    for row in table.to_dict("records"):
        want = expected_row(row["path"], tag_columns)
        for column, value in want.items():
            if not same(row[column], value):
                differences.append((os.path.basename(row["path"]), column, row[column], value))
    assert differences == []


def test_index_values_by_hand(in_process):
    """A few cells checked against what the files hold, so that the
    comparison above cannot agree with a wrong decode."""
    by_name = in_process.set_index(in_process["path"].map(os.path.basename))
    ct = by_name.loc["CT_small.dcm"]
    assert ct["PatientName"] == "CompressedSamples^CT1" and ct["Modality"] == "CT"
    assert ct["Rows"] == 128 and ct["Columns"] == 128 and ct["BitsAllocated"] == 16
    assert ct["FileMetaInformationVersion"] == 2
    assert pd.isna(ct["PixelData"])  # a header walk stops in front of it
    assert ct["ImagePositionPatient"] == "-158.135803\\-179.035797\\-75.699997"
    assert ct["SliceThickness"] == 5.0 and ct["InstanceNumber"] == 1
    assert ct["ImageType"] == "ORIGINAL\\PRIMARY\\AXIAL"
    assert ct["transfer_syntax"] == "1.2.840.10008.1.2.1" and ct["byte_order"] == "L" and ct["ok"]
    assert ct["size"] == os.path.getsize(os.path.join(DATA, "test_files", "CT_small.dcm"))
    assert pd.isna(ct["NumberOfFrames"]) and pd.isna(ct["BeamSequence"])
    # Multi-frame, a sequence's item count, big endian numbers.
    dose = by_name.loc["rtdose.dcm"]
    assert dose["NumberOfFrames"] == 15 and dose["FrameIncrementPointer"] == "(3004,000C)"
    assert by_name.loc["rtplan.dcm"]["BeamSequence"] == 1
    assert by_name.loc["rtstruct.dcm"]["StructureSetROISequence"] == 3
    assert by_name.loc["test-SR.dcm"]["ContentSequence"] == 5
    big = by_name.loc["MR_small_bigendian.dcm"]
    assert big["Rows"] == 64 and big["byte_order"] == "B"
    assert by_name.loc["chrFren.dcm"]["PatientName"] == "Buc^J\u00e9r\u00f4me"
    assert ct["PatientName" + ix.OFFSET_SUFFIX] > 0


@pytest.mark.parametrize("name", ["rtdose_rle.dcm", "rtdose_rle_1frame.dcm"])
def test_public_elements_stored_as_un_are_their_values(in_process, name):
    """These files store their public elements as UN: each cell is the value
    by the dictionary's VR, as pydicom reads it, not the value's length."""
    row = in_process[in_process["path"].map(os.path.basename) == name].iloc[0]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ds = pydicom.dcmread(os.path.join(DATA, "test_files", name), stop_before_pixels=True)
    assert row["PatientID"] == ds.PatientID == "id11111"
    assert row["Modality"] == ds.Modality == "RTDOSE"
    assert row["Rows"] == ds.Rows and row["Columns"] == ds.Columns


def agrees(cell, value):
    """A cell against the Element.value of its element: several values are
    one cell joined by backslashes, decimal strings kept as text."""
    if value is None:
        return cell is None or (isinstance(cell, float) and pd.isna(cell))
    if isinstance(value, list):
        parts = cell.split("\\") if isinstance(cell, str) else [cell]
        return len(parts) == len(value) and all(agrees(type(v)(p) if isinstance(v, (int, float)) else p, v)
                                                for p, v in zip(parts, value))
    return type(cell) is type(value) and cell == value


def test_cells_agree_with_element_value_on_the_test_files(in_process):
    """A few columns of every row against tagwalk.read's Element.value of
    the same file."""
    columns = ["PatientID", "Modality", "Rows", "Columns", "PixelSpacing", "ImagePositionPatient", "WindowCenter",
               "SmallestImagePixelValue", "InstitutionName"]
    differences, compared = [], 0
    for row in in_process[in_process["ok"]].to_dict("records"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            result = tagwalk.read(row["path"])
        for column in columns:
            element = result.get(column)
            value = None if element is None else element.value
            compared += element is not None
            if not agrees(row[column], value):
                differences.append((os.path.basename(row["path"]), column, row[column], value))
    assert differences == []
    assert compared > 200


def test_local_two_process_cluster_gives_the_same_table(in_process):
    from dask.distributed import Client

    pdt.assert_frame_equal(ix.index(SOURCES, TAGS, workers=2, offsets=True), in_process)
    with ix.local_cluster(2) as cluster, Client(cluster) as client:
        psutil = pytest.importorskip("psutil")  # tools/packages.txt has it
        pids = [os.getpid(), *client.run(os.getpid).values()]
        listening = {c.laddr.ip for pid in pids for c in psutil.Process(pid).connections("inet")
                     if c.status == psutil.CONN_LISTEN}
        assert listening == {"127.0.0.1"}  # scheduler, workers and their status pages: loopback only
        # Batches handed out while the rest is still listed, each source's
        # files in several, come back in the listing's order.
        pdt.assert_frame_equal(ix.index(SOURCES, TAGS, client=client, lazy=False, offsets=True, batch_size=5),
                               in_process)
        # A source that is not there, met once the others' batches are out:
        # the call's error, and those batches are taken back from the
        # cluster, even while the error (and so the call's frames, as an
        # interactive session keeps the last one) is still held.
        with pytest.raises(FileNotFoundError) as raised:
            ix.index([*SOURCES, os.path.join(DATA, "no such folder")], client=client, lazy=False, batch_size=5)
        tasks = lambda dask_scheduler: len(dask_scheduler.tasks)  # noqa: E731
        for _ in range(100):
            if client.run_on_scheduler(tasks) == 0:
                break
            time.sleep(0.05)
        assert client.run_on_scheduler(tasks) == 0 and raised.traceback
        lazy = ix.index(SOURCES, TAGS, client=client, offsets=True, batch_size=16)
        assert lazy.npartitions > 1
        pdt.assert_frame_equal(lazy.compute().reset_index(drop=True), in_process)
        # A scheduler address, as the command line's --scheduler gives it.
        pdt.assert_frame_equal(ix.index(SOURCES, TAGS, client=cluster.scheduler_address, offsets=True),
                               in_process)
    # Lazily without a client: nothing runs until computed.
    graph = ix.index(SOURCES, TAGS, lazy=True, offsets=True, batch_size=40)
    pdt.assert_frame_equal(graph.compute(scheduler="sync").reset_index(drop=True), in_process)


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """Copies of the DICOM files of the test data under new names, enough
    for many small batches."""
    root = tmp_path_factory.mktemp("archive")
    sources = [p for p in ix.list_files(SOURCES) if p.endswith(".dcm")]
    for copy in range(4):
        folder = root / f"copy{copy}"
        folder.mkdir()
        for i, path in enumerate(sources):
            shutil.copyfile(path, folder / f"{i:04d}.dcm")
    return str(root)


def test_killed_worker_every_file_once(archive):
    from dask.distributed import Client

    killed, arrived = [], []

    def kill_after_first_batch(client, future):
        # The worker that returned the first batch is killed as a machine
        # would lose it: with SIGKILL, in the middle of its next batches.
        arrived.append(future.key)
        if killed:
            return
        (address,) = client.who_has([future])[future.key]
        pid = client.run(os.getpid, workers=[address])[address]
        os.kill(pid, signal.SIGKILL)
        killed.append((pid, len(arrived)))

    expected = ix.index(archive, workers=0)
    with ix.local_cluster(2) as cluster, Client(cluster) as client:
        table = ix.index(archive, client=client, lazy=False, batch_size=3, _batch_done=kill_after_first_batch)
        pids = client.run(os.getpid).values()
    [(pid, at)], batches = killed, len(arrived)
    assert at == 1 and batches > 20  # killed when one batch of many had come back
    assert pid not in pids  # the killed process is gone; its nanny started another
    assert table["path"].is_unique
    pdt.assert_frame_equal(table, expected)


def _error_rows(table):
    return {os.path.basename(r["path"]): r for r in table.to_dict("records")}


def test_errors_are_rows(tmp_path, monkeypatch):
    good = tmp_path / "good.dcm"
    shutil.copyfile(os.path.join(DATA, "test_files", "MR_small.dcm"), good)
    (tmp_path / "text.txt").write_text("not a DICOM file\n")
    shutil.copyfile(good, tmp_path / "vanishes.dcm")
    shutil.copyfile(good, tmp_path / "becomes_directory.dcm")

    listing = ix.list_files

    def list_then_change(sources, **options):
        # Between listing and reading, one file goes and one turns into a directory.
        listed = listing(sources, **options)
        os.unlink(tmp_path / "vanishes.dcm")
        os.unlink(tmp_path / "becomes_directory.dcm")
        os.mkdir(tmp_path / "becomes_directory.dcm")
        return listed

    monkeypatch.setattr(ix.run, "list_files", list_then_change)
    table = ix.index([str(tmp_path)], workers=0)
    rows = _error_rows(table)
    assert sorted(rows) == ["becomes_directory.dcm", "good.dcm", "text.txt", "vanishes.dcm"]
    assert rows["good.dcm"]["ok"] and rows["good.dcm"]["Rows"] == 64
    for name, identifier in [("vanishes.dcm", "fileNotFound"), ("becomes_directory.dcm", "notRegularFile")]:
        row = rows[name]
        assert not row["ok"] and row["error_id"] == "ravik::tagwalk::" + identifier, row
        assert name in row["error_text"] and row["warnings"] == 0 and pd.isna(row["Rows"])
    assert pd.isna(rows["vanishes.dcm"]["size"])
    # Not DICOM: the module reads it, and says it does not look like DICOM.
    text = rows["text.txt"]
    assert text["ok"] and "ravik::tagwalk::suspiciousFile" in text["warning_ids"].split(";")


UNREADABLE = r"""
import os, sys
import tagwalk
os.setgroups([]); os.setgid(65534); os.setuid(65534)
table = tagwalk.index(sys.argv[1:], workers=0)
print(table[["path", "ok", "error_id", "error_text"]].to_json(orient="records"))
"""


def test_unreadable_file_and_directory_are_rows():
    # Root reads every file whatever its mode, so the reading runs in a
    # child that has given up root (or as the user the tests run as), in a
    # directory that user can reach.
    import pathlib
    import tempfile

    tmp_path = pathlib.Path(tempfile.mkdtemp(prefix="tagwalk-index-"))
    good = tmp_path / "good.dcm"
    shutil.copyfile(os.path.join(DATA, "test_files", "MR_small.dcm"), good)
    secret = tmp_path / "secret.dcm"
    shutil.copyfile(good, secret)
    closed = tmp_path / "closed"
    closed.mkdir()
    shutil.copyfile(good, closed / "inside.dcm")
    secret.chmod(0)
    closed.chmod(0)
    tmp_path.chmod(0o755)
    try:
        if os.geteuid() == 0:
            for parent in tmp_path.parents:  # the child must reach the files
                if parent.stat().st_mode & 0o001 == 0:
                    pytest.skip(f"{parent} is not searchable by others, so a child without root cannot reach it")
            done = subprocess.run([PYTHON, "-c", UNREADABLE, str(tmp_path)], capture_output=True, text=True,
                                  env=dict(os.environ), timeout=120)
            assert done.returncode == 0, done.stderr
            table = pd.read_json(done.stdout, orient="records")
        else:
            table = ix.index([str(tmp_path)], workers=0)
    finally:
        secret.chmod(0o644)
        closed.chmod(0o755)
        shutil.rmtree(tmp_path)
    rows = _error_rows(table)
    assert sorted(rows) == ["closed", "good.dcm", "secret.dcm"]
    assert rows["good.dcm"]["ok"]
    assert not rows["secret.dcm"]["ok"] and rows["secret.dcm"]["error_id"] == "ravik::tagwalk::fileNotFound"
    assert "secret.dcm" in rows["secret.dcm"]["error_text"]
    assert not rows["closed"]["ok"] and rows["closed"]["error_id"] == "PermissionError"


def test_empty_directory_is_an_empty_table_with_the_columns(tmp_path):
    table = ix.index(str(tmp_path), offsets=True)  # no cluster is started for no files
    assert len(table) == 0
    assert list(table.columns) == ix.columns_for(None, offsets=True)[1]
    lazy = ix.index(str(tmp_path), lazy=True)
    assert list(lazy.columns) == ix.columns_for()[1] and len(lazy.compute()) == 0


@pytest.mark.parametrize("tag", ["PatientName", (0x0010, 0x0010), 0x00100010, "0010,0010", "(0010,0010)",
                                 " 00100010 "])
def test_tags_by_keyword_pair_or_number(tag):
    assert ix.parse_tag(tag) == ((0x0010, 0x0010), "PatientName")


def test_tag_forms_that_are_refused_or_unnamed():
    with pytest.raises(ValueError):
        ix.parse_tag("NoSuchKeyword")
    with pytest.raises(ValueError):
        ix.parse_tag((0x10000, 0))
    assert ix.parse_tag((0x0009, 0x1001)) == ((0x0009, 0x1001), "(0009,1001)")
    tag_columns, names = ix.columns_for(["Rows", (0x0028, 0x0010), "Columns"])
    assert tag_columns == (((0x0028, 0x0010), "Rows"), ((0x0028, 0x0011), "Columns"))


def test_recursive_and_not(tmp_path):
    (tmp_path / "b").mkdir()
    (tmp_path / "b" / "deep").mkdir()
    for name in ["z.dcm", "a.dcm", "b/x.dcm", "b/deep/y.dcm"]:
        (tmp_path / name).write_bytes(b"")
    os.mkfifo(tmp_path / "fifo")  # never opened: a walk takes regular files only
    os.symlink(tmp_path / "b", tmp_path / "b" / "deep" / "loop")
    names = [os.path.relpath(p, tmp_path) for p in ix.list_files(str(tmp_path))]
    assert names == ["a.dcm", "b/deep/y.dcm", "b/x.dcm", "z.dcm"]
    assert [os.path.relpath(p, tmp_path) for p in ix.list_files(str(tmp_path), recursive=False)] == ["a.dcm",
                                                                                                    "z.dcm"]
    # A file named twice, or inside a directory named too, is one row.
    assert len(ix.list_files([str(tmp_path), str(tmp_path / "a.dcm"), str(tmp_path / "a.dcm")])) == 4


# ---- the command line ------------------------------------------------------

def run_index(*arguments, cwd=None, **options):
    return subprocess.run([PYTHON, "-m", "tagwalk", "index", *arguments], capture_output=True, text=True,
                          cwd=cwd, timeout=300, **options)


def test_command_line_writes_csv_and_jsonl(tmp_path, in_process):
    csv, jsonl = tmp_path / "index.csv", tmp_path / "index.jsonl"
    done = run_index("test_files", "charset_files", "--workers", "2", "--out", str(csv), cwd=DATA)
    assert done.returncode == 0, done.stderr
    assert "Traceback" not in done.stderr
    summary = done.stderr.strip().splitlines()[-1]
    assert summary.startswith(f"tagwalk index: {len(in_process)} files in ") and str(csv) in summary
    table = pd.read_csv(csv)
    assert list(table.columns) == ix.columns_for()[1] and len(table) == len(in_process)
    # Paths as listed from the directories given, relative here.
    assert list(table["path"]) == [os.path.relpath(p, DATA) for p in in_process["path"]]
    ct = table[table["path"] == os.path.join("test_files", "CT_small.dcm")].iloc[0]
    assert ct["Rows"] == 128 and ct["PatientName"] == "CompressedSamples^CT1"

    done = run_index("test_files", "--workers", "0", "--tags", "(0028,0010),PatientName,default",
                     "--offsets", "--out", str(jsonl), cwd=DATA)
    assert done.returncode == 0, done.stderr
    lines = pd.read_json(jsonl, lines=True)
    assert list(lines.columns)[len(ix.FILE_COLUMNS):len(ix.FILE_COLUMNS) + 3] == ["Rows", "PatientName",
                                                                                  "PatientID"]
    assert "Rows_offset" in lines.columns
    assert lines.set_index("path").loc[os.path.join("test_files", "CT_small.dcm"), "Rows"] == 128


def test_command_line_usage_errors(tmp_path):
    for arguments in [["--out", str(tmp_path / "x.txt"), str(tmp_path)], ["--tags", "NoSuchKeyword", str(tmp_path)],
                      ["--workers", "2", "--scheduler", "tcp://127.0.0.1:1", str(tmp_path)], []]:
        done = run_index(*arguments)
        assert done.returncode == 2, (arguments, done.stderr)
        assert "usage:" in done.stderr
    done = run_index(str(tmp_path), "--out", str(tmp_path / "empty.csv"))
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "empty.csv").read_text().splitlines() == [",".join(ix.columns_for()[1])]


def ignores_sigint(pid):
    with open(f"/proc/{pid}/status") as status:
        ignored = next(line for line in status if line.startswith("SigIgn:"))
    return int(ignored.split()[1], 16) & (1 << (signal.SIGINT - 1)) != 0


@pytest.mark.parametrize("when", ["while the workers start", "while they read"])
def test_ctrl_c_ends_the_local_cluster_cleanly(tmp_path, when):
    psutil = pytest.importorskip("psutil")
    # Many names for one file, a task each: the run lasts far longer than
    # the wait below.
    # Names for the test's own copy, never for the installed test file.
    first = tmp_path / "00000.dcm"
    shutil.copyfile(os.path.join(DATA, "test_files", "MR_small.dcm"), first)
    for i in range(1, 8000):
        os.link(first, tmp_path / f"{i:05d}.dcm")
    out = tmp_path / "out"
    out.mkdir()
    process = subprocess.Popen([PYTHON, "-m", "tagwalk", "index", str(tmp_path), "--workers", "2",
                                "--batch-size", "1", "--out", str(out / "never.csv")],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        parent = psutil.Process(process.pid)
        deadline = time.monotonic() + 60
        workers = []
        wanted = 1 if when == "while the workers start" else 2
        while time.monotonic() < deadline and len(workers) < wanted:
            time.sleep(0.05)
            workers = [c for c in parent.children(recursive=True) if "resource_tracker" not in " ".join(c.cmdline())]
        assert len(workers) >= wanted, "the local cluster did not start"
        assert not ignores_sigint(process.pid)  # the client sees Ctrl-C at any time
        if when == "while they read":
            time.sleep(1)
        os.killpg(process.pid, signal.SIGINT)  # what a terminal sends on Ctrl-C: to the whole group
        _, stderr = process.communicate(timeout=60)
        workers = [w for w in workers if w.is_running()] + [c for c in parent.children(recursive=True)] \
            if process.poll() is None else workers
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
    assert process.returncode == 130, stderr
    assert stderr == "tagwalk index: interrupted\n"  # one line, nothing from the workers or the engine
    gone, alive = psutil.wait_procs(workers, timeout=10)
    assert alive == []
    assert os.listdir(out) == []  # no table, and no temporary file left behind
