"""Memory, threads, fork and interpreter exit."""
import gc
import os
import subprocess
import sys
import threading
import tracemalloc
import warnings

import numpy as np
import pytest

import tagwalk
import dicomfixture as fx
from conftest import SAMPLE, pydicom_test_files


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGESIZE")


def host_counts():
    return tagwalk._tagwalk.memory_counts()


def test_a_thousand_calls_leave_memory_flat():
    def once():
        result = tagwalk.read(SAMPLE, pixels=True)
        tagwalk.frames(result)
        tagwalk.call(SAMPLE, float(os.path.getsize(SAMPLE)), "L", True, tagwalk.DICTIONARY_PATH, [2, 1])

    for _ in range(50):
        once()
    gc.collect()
    before_host = host_counts()
    before_resident = resident_bytes()
    tracemalloc.start()
    try:
        start, _ = tracemalloc.get_traced_memory()
        for _ in range(1000):
            once()
        gc.collect()
        end, _ = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    grown = resident_bytes() - before_resident
    assert end - start < 64 * 1024, "Python memory grew by %d bytes over 1000 calls" % (end - start)
    assert grown < 4 * 1024 * 1024, "resident memory grew by %d bytes over 1000 calls" % grown
    # Nothing of a call is left in the host, and the dictionary is loaded once.
    assert host_counts() == before_host
    assert host_counts()["arrays"] == 0 and host_counts()["call_scoped"] == 0


@pytest.mark.skipif(os.environ.get("TAGWALK_CONTRACT_ONLY") == "1",
                    reason="a module on the host's contract alone copies values instead of handing them over")
def test_large_values_are_the_hosts_storage_freed_with_the_last_array(tmp_path):
    # 16 MiB of pixel data: storage outside the host array's node.
    path = fx.write(tmp_path / "large.dcm", fx.native_image(1024, 1024, 16))
    baseline = host_counts()["byte_blocks"]
    before = resident_bytes()
    result = tagwalk.read(path, pixels=True)
    pixel = result[0x7FE0, 0x0010]
    assert pixel.data.shape == (1, 16 << 20)
    assert type(pixel.data.base).__name__ == "PyCapsule"  # no NumPy-owned copy
    # Held once, not twice (the rest: the host's first regions for nodes).
    assert resident_bytes() - before < (16 << 20) + (6 << 20)
    assert host_counts()["byte_blocks"] == baseline + 1
    view = tagwalk.frames(result)[2]
    assert np.shares_memory(view, pixel.data)
    del result, pixel
    gc.collect()
    assert host_counts()["byte_blocks"] == baseline + 1  # the view keeps it
    assert view.reshape(-1)[:300].tolist() == [i % 251 for i in range(300)]
    del view
    gc.collect()
    assert host_counts()["byte_blocks"] == baseline


def test_the_dictionary_stays_loaded_until_unload_and_loads_again():
    tagwalk.read(SAMPLE)
    loaded = host_counts()["persistent"]
    assert loaded > 0
    tagwalk._tagwalk.unload()
    assert host_counts()["persistent"] == 0
    assert tagwalk.read(SAMPLE)["PatientName"].value == "DOE^JANE"
    assert host_counts()["persistent"] == loaded


def run_python(code, **env):
    environment = dict(os.environ, **env)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=environment,
                          timeout=120)


def test_interpreter_exit_with_a_loaded_dictionary_unloads_the_module():
    done = run_python("import tagwalk; r = tagwalk.read(%r); assert r['PatientName'].value == 'DOE^JANE'" % SAMPLE,
                      TAGWALK_TRACE_EXIT="1")
    assert done.returncode == 0, done.stderr
    assert done.stderr == "tagwalk: module unloaded at exit, 0 persistent host blocks left\n"


def test_interpreter_exit_while_daemon_threads_call_is_clean():
    code = """
import threading, tagwalk
def loop():
    while True:
        tagwalk.read(%r, pixels=True)
for _ in range(4):
    threading.Thread(target=loop, daemon=True).start()
tagwalk.read(%r)
""" % (SAMPLE, SAMPLE)
    for _ in range(3):
        done = run_python(code)
        assert done.returncode == 0, done.stderr
        assert done.stderr == ""


def reference(path):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        try:
            return tagwalk.read(path, pixels=True).attributes
        except tagwalk.TagwalkError as error:
            return error.identifier


def test_eight_threads_reading_different_files_get_their_own_results(tmp_path):
    files = [p for p in pydicom_test_files() if os.path.getsize(p) > 2000][:8]
    while len(files) < 8:
        files.append(fx.write(tmp_path / ("f%d.dcm" % len(files)), fx.native_image(16, 16 + len(files), 2)))
    expected = {path: reference(path) for path in files}
    blocks = host_counts()["byte_blocks"]
    problems = []
    start = threading.Barrier(8)

    def work(path):
        start.wait()
        for _ in range(30):
            got = reference(path)
            if got != expected[path]:
                problems.append(path)
                return

    threads = [threading.Thread(target=work, args=(path,)) for path in files]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert problems == []
    assert host_counts()["arrays"] == 0
    # Large values freed in one thread while another called were released
    # later, by the thread holding the host: none is left.
    gc.collect()
    assert host_counts()["byte_blocks"] == blocks


@pytest.mark.skipif(not hasattr(os, "fork"), reason="no fork")
def test_a_fork_after_import_reads_in_the_child_even_while_threads_call():
    stop = threading.Event()

    def loop():
        while not stop.is_set():
            tagwalk.read(SAMPLE, pixels=True)

    threads = [threading.Thread(target=loop) for _ in range(2)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(5):
            child = os.fork()
            if child == 0:
                ok = False
                try:
                    ok = tagwalk.read(SAMPLE, pixels=True)["PatientName"].value == "DOE^JANE"
                finally:
                    os._exit(0 if ok else 1)
            _, status = os.waitpid(child, 0)
            assert os.waitstatus_to_exitcode(status) == 0
    finally:
        stop.set()
        for thread in threads:
            thread.join()


def test_the_installed_package_imports_from_site_packages_and_reads(tmp_path):
    build = os.environ.get("TAGWALK_BUILD")
    if not build:
        pytest.skip("no build tree (run through tests/run.py)")
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    found = [os.path.join(here, "tagwalk") for here, dirs, _ in os.walk(prefix) if "tagwalk" in dirs
             and os.path.exists(os.path.join(here, "tagwalk", "__init__.py"))]
    assert len(found) == 1
    site = os.path.dirname(found[0])
    code = ("import tagwalk, sys; assert tagwalk.__file__.startswith(%r), tagwalk.__file__; "
            "r = tagwalk.read(%r, pixels=True); assert r['PatientName'].value == 'DOE^JANE'; "
            "assert tagwalk.frames(r).shape == (2, 8, 8)" % (site, SAMPLE))
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = site
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, cwd=str(tmp_path))
    assert done.returncode == 0, done.stderr
    # Nothing installed points back into the build tree.
    for name in os.listdir(found[0]):
        if name.endswith(".so"):
            dynamic = subprocess.run(["readelf", "-d", os.path.join(found[0], name)], capture_output=True, text=True)
            assert build not in dynamic.stdout, name
