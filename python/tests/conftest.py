import glob
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SAMPLE = os.path.join(SOURCE, "data", "sample.dcm")


def pydicom_test_files():
    """Every file of pydicom's test data (and charset files), found where pydicom lies; [] without pydicom."""
    try:
        import pydicom
    except ImportError:
        return []
    base = os.path.join(os.path.dirname(pydicom.__file__), "data")
    files = []
    for folder in ("test_files", "charset_files"):
        for path in sorted(glob.glob(os.path.join(base, folder, "**", "*"), recursive=True)):
            if os.path.isfile(path) and not path.endswith((".py", ".pyc", ".json", ".txt", ".gz", ".bz2")):
                files.append(path)
    return files


@pytest.fixture(scope="session")
def cli():
    path = os.environ.get("TAGWALK_CLI")
    if not path or not os.path.exists(path):
        pytest.skip("no command-line host (set TAGWALK_CLI, or run through tests/run.py)")
    return path
