"""The index's table written out: SQLite read back by pandas, an empty value
kept apart from an absent one in every form, text that would act on a
terminal escaped there and only there, and the tag spellings of --tags."""

import json
import os
import pty
import sqlite3
import subprocess
import sys

import pandas as pd
import pytest

import tagwalk
from tagwalk import _index as ix
from tagwalk.index_cli import parse_tags

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import dicomfixture as fx  # noqa: E402

PYTHON = sys.executable
TAGS = ["PatientName", "PatientID", "Manufacturer", "Rows", "PixelSpacing"]
# What a crafted value would do to a terminal: clear it, set the window's
# title (C1 CSI, an OSC ended by BEL), and turn the line's text around.
HOSTILE = "\x1b[2J\x9b31m\x1b]0;owned\x07\u202eevil\u2028"


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    """empty.dcm: PatientName there but empty; absent.dcm: no PatientName;
    hostile.dcm: a Manufacturer and a file name a terminal would act on."""
    folder = tmp_path_factory.mktemp("archive")
    common = fx.text(0x0010, 0x0020, "LO", "ID1") + fx.us(0x0028, 0x0010, 64)
    fx.write(str(folder / "empty.dcm"), fx.file_bytes(fx.explicit(0x0010, 0x0010, "PN", b"") + common))
    fx.write(str(folder / "absent.dcm"), fx.file_bytes(common + fx.text(0x0028, 0x0030, "DS", "0.5\\0.25")))
    hostile = fx.text(0x0008, 0x0005, "CS", "ISO_IR 192") + fx.text(0x0008, 0x0070, "LO", HOSTILE.encode("utf-8"))
    fx.write(str(folder / "hostile\x1b[31m.dcm"), fx.file_bytes(hostile + common))
    return folder


def run_index(*arguments, **options):
    return subprocess.run([PYTHON, "-m", "tagwalk", "index", *arguments], capture_output=True, text=True,
                          timeout=120, **options)


def by_name(records):
    return {os.path.basename(r["path"]): r for r in records}


def test_sqlite_table_reads_back_as_the_frame(archive, tmp_path):
    out = tmp_path / "index.sqlite"
    done = run_index(str(archive), "--tags", ",".join(TAGS), "--offsets", "--out", str(out))
    assert done.returncode == 0, done.stderr
    expected = tagwalk.index(str(archive), TAGS, workers=0, offsets=True)
    with sqlite3.connect(out) as db:
        table = pd.read_sql("SELECT * FROM files", db)
        types = {row[1]: row[2] for row in db.execute("PRAGMA table_info(files)")}
        indexed = [row[2] for row in db.execute("SELECT * FROM sqlite_master WHERE type = 'index'")]
        index_columns = [row[2] for row in db.execute("PRAGMA index_info(files_path)")]
        tags = db.execute("SELECT column, tag, tag_group, tag_element, offset_column FROM tags").fetchall()
    assert list(table.columns) == list(expected.columns)
    assert list(table["path"]) == list(expected["path"])
    for name in expected.columns:
        got, want = list(table[name]), list(expected[name])
        # pandas gives NULL as NaN in a number column, None in a text one.
        assert all((pd.isna(g) and pd.isna(w)) or (not pd.isna(g) and g == w) for g, w in zip(got, want)), name
    assert list(table["PatientName"].map(type)) == list(expected["PatientName"].map(type))
    assert types["path"] == "TEXT" and types["ok"] == "INTEGER" and types["size"] == "INTEGER"
    assert types["Rows"] == "INTEGER" and types["PatientID"] == "TEXT" and types["Rows_offset"] == "INTEGER"
    assert types["PixelSpacing"] == "TEXT"  # two values are one text
    assert indexed == ["files"] and index_columns == ["path"]
    assert tags[0] == ("PatientName", "(0010,0010)", 0x0010, 0x0010, "PatientName_offset")
    assert [t[0] for t in tags] == TAGS


def test_empty_and_absent_stay_apart_in_every_form(archive, tmp_path):
    frame = by_name(tagwalk.index(str(archive), TAGS, workers=0).to_dict("records"))
    assert frame["empty.dcm"]["PatientName"] == "" and frame["absent.dcm"]["PatientName"] is None

    written = {}
    for suffix in ("csv", "jsonl", "sqlite"):
        out = tmp_path / f"index.{suffix}"
        done = run_index(str(archive), "--tags", ",".join(TAGS), "--out", str(out))
        assert done.returncode == 0, done.stderr
        written[suffix] = out
    lines = [json.loads(line) for line in written["jsonl"].read_text().split("\n") if line]
    assert by_name(lines)["empty.dcm"]["PatientName"] == "" and by_name(lines)["absent.dcm"]["PatientName"] is None
    with sqlite3.connect(written["sqlite"]) as db:
        cells = dict(db.execute("SELECT path, PatientName FROM files"))
    cells = {os.path.basename(k): v for k, v in cells.items()}
    assert cells["empty.dcm"] == "" and cells["absent.dcm"] is None
    # CSV: a quoted empty field for an empty value, nothing for an absent one.
    header, *rows = written["csv"].read_text().split("\n")[:-1]
    column = header.split(",").index("PatientName")
    fields = {os.path.basename(r.split(",")[0]): r.split(",")[column] for r in rows if "hostile" not in r}
    assert fields == {"empty.dcm": '""', "absent.dcm": ""}


def read_terminal(fd):
    out = b""
    while True:
        try:
            chunk = os.read(fd, 65536)
        except OSError:  # the other end closed
            return out
        if not chunk:
            return out
        out += chunk


def test_csv_on_a_terminal_is_escaped_and_in_a_file_is_not(archive, tmp_path):
    controller, terminal = pty.openpty()
    process = subprocess.Popen([PYTHON, "-m", "tagwalk", "index", str(archive), "--tags", "Manufacturer"],
                               stdout=terminal, stderr=subprocess.PIPE)
    os.close(terminal)
    shown = read_terminal(controller).decode("utf-8")
    os.close(controller)
    assert process.wait(timeout=120) == 0, process.stderr.read()
    process.stderr.close()
    for raw in ("\x1b", "\x9b", "\x07", "\u202e", "\u2028"):
        assert raw not in shown
    assert "\\x1B[2J\\u009B31m\\x1B]0;owned\\x07\\u202Eevil\\u2028" in shown
    assert "hostile\\x1B[31m.dcm" in shown

    out = tmp_path / "raw.csv"
    assert run_index(str(archive), "--tags", "Manufacturer", "--out", str(out)).returncode == 0
    table = pd.read_csv(out)
    assert HOSTILE in set(table["Manufacturer"]) and any("\x1b[31m" in p for p in table["path"])


@pytest.mark.parametrize("given, tags", [
    (["0028,0010"], ["0028,0010"]),
    (["(0028,0010),PatientID"], ["(0028,0010)", "PatientID"]),
    (["00280010, 0010,0020"], ["00280010", "0010,0020"]),
    (["Rows", "default"], ["Rows", *ix.DEFAULT_TAGS]),
    (["0010,0020,Rows,0028,0011"], ["0010,0020", "Rows", "0028,0011"]),
])
def test_tag_spellings_of_tags(given, tags):
    assert parse_tags(given) == tags
    ix.columns_for(tags)  # every spelling names a tag


def test_tags_on_the_command_line_as_the_tree_spells_them(archive, tmp_path):
    out = tmp_path / "tags.jsonl"
    done = run_index(str(archive), "--tags", "0010,0020,(0028,0010)", "--tag", "00100010", "--tag", "Manufacturer",
                     "--out", str(out))
    assert done.returncode == 0, done.stderr
    first = json.loads(out.read_text().split("\n")[0])
    assert list(first)[len(ix.FILE_COLUMNS):] == ["PatientID", "Rows", "PatientName", "Manufacturer"]


def test_out_follows_a_link_and_writes_a_fifo_in_place(archive, tmp_path):
    import stat
    import threading

    target, link = tmp_path / "target.csv", tmp_path / "link.csv"
    target.write_text("old\n")
    link.symlink_to(target)
    assert run_index(str(archive), "--out", str(link)).returncode == 0
    assert link.is_symlink() and target.read_text().startswith("path,size,ok,")

    fifo = tmp_path / "pipe.csv"
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(fifo.read_text()))
    reader.start()
    done = run_index(str(archive), "--out", str(fifo))
    reader.join(timeout=60)
    assert done.returncode == 0, done.stderr
    assert got and got[0].startswith("path,size,ok,") and len(got[0].split("\n")) == 5
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode)
    # SQLite needs a file of its own: refused, the FIFO left as it was.
    fifo_db = tmp_path / "pipe.sqlite"
    os.mkfifo(fifo_db)
    done = run_index(str(archive), "--out", str(fifo_db))
    assert done.returncode == 1 and "needs a regular file" in done.stderr
    assert stat.S_ISFIFO(os.lstat(fifo_db).st_mode) and sorted(os.listdir(tmp_path)) == [
        "link.csv", "pipe.csv", "pipe.sqlite", "target.csv"]
