"""The package as pip builds and installs it, in a fresh virtual environment (ctest runs this).

    venv_install.py --build BUILD_DIR [--keep DIR]

From a copy of the source tree (what a clone holds), with the interpreter
that runs this script: `-m venv
--system-site-packages`, `pip install --no-build-isolation .` (reusing
BUILD_DIR's CMake build through TAGWALK_CMAKE_BUILD_DIR, so that only the
package's targets are brought up to date) and `pip wheel`; then, from
another directory, the README's Python example, `python -m tagwalk index
DIR --out x.sqlite`, a plain script with a top-level tagwalk.index(DIR),
mypy on the README's example and mypy's stubtest on the extension.
"""
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def fail(what, done=None):
    print("FAILED: " + what)
    if done is not None:
        print("--- stdout\n%s--- stderr\n%s" % (done.stdout, done.stderr))
    sys.exit(1)


def run(command, what, **options):
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if done.returncode != 0:
        fail("%s (exit %d): %s" % (what, done.returncode, " ".join(command)), done)
    return done


def copy_source(target):
    """The files a clone holds: git's list where there is one, else the tree without build output."""
    listed = subprocess.run(["git", "-C", SOURCE, "ls-files", "-co", "--exclude-standard", "-z"],
                            capture_output=True)
    if listed.returncode == 0 and listed.stdout:
        names = [n for n in listed.stdout.decode().split("\0") if n]
    else:
        names = []
        for where, dirs, files in os.walk(SOURCE):
            dirs[:] = [d for d in dirs if not (where == SOURCE and d.startswith(("build", ".git")))
                       and d != "__pycache__" and not d.endswith(".egg-info")]
            names += [os.path.relpath(os.path.join(where, f), SOURCE) for f in files]
    for name in names:
        source = os.path.join(SOURCE, name)
        if os.path.isfile(source):
            os.makedirs(os.path.dirname(os.path.join(target, name)), exist_ok=True)
            shutil.copy2(source, os.path.join(target, name))


def readme_example():
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
        text = readme.read()
    return re.search(r"```python\n(.*?)```", text[text.index("\n## Python\n"):], re.S).group(1)


def main(argv):
    if len(argv) < 2 or argv[0] != "--build":
        print(__doc__)
        return 2
    build = os.path.abspath(argv[1])
    keep = argv[3] if len(argv) > 3 and argv[2] == "--keep" else None
    top = keep or tempfile.mkdtemp(prefix="tagwalk-venv-")
    try:
        src, venv, work = (os.path.join(top, n) for n in ("src", "venv", "work"))
        copy_source(src)
        run([sys.executable, "-m", "venv", "--system-site-packages", venv], "making the virtual environment")
        python = os.path.join(venv, "bin", "python")
        env = dict(os.environ, TAGWALK_CMAKE_BUILD_DIR=build, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
        env.pop("PYTHONPATH", None)
        run([python, "-m", "pip", "install", "--no-build-isolation", "."], "pip install", cwd=src, env=env)
        run([python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w", os.path.join(top, "wheels"),
             "."], "pip wheel", cwd=src, env=env)
        wheels = [n for n in os.listdir(os.path.join(top, "wheels")) if n.endswith(".whl")]
        if len(wheels) != 1 or "-linux_" not in wheels[0] or "py3-none-any" in wheels[0]:
            fail("one platform wheel expected, found %s" % wheels)
        with zipfile.ZipFile(os.path.join(top, "wheels", wheels[0])) as wheel:
            held = set(wheel.namelist())
        for name in ("tagwalk/tagwalk.so", "tagwalk/libhvhost.so", "tagwalk/dicom.dic", "tagwalk/py.typed",
                     "tagwalk/_tagwalk.pyi", "tagwalk/_version.py", "tagwalk/_index/__init__.py"):
            if name not in held:
                fail("the wheel lacks %s" % name)

        # From another directory, with nothing of the source tree on the path.
        os.makedirs(os.path.join(work, "data"))
        os.makedirs(os.path.join(work, "archive", "sub"))
        shutil.copy2(os.path.join(SOURCE, "data", "sample.dcm"), os.path.join(work, "data", "sample.dcm"))
        for name in ("a.dcm", "sub/b.dcm"):
            shutil.copy2(os.path.join(SOURCE, "data", "sample.dcm"), os.path.join(work, "archive", name))
        env = {k: v for k, v in os.environ.items() if not k.startswith(("TAGWALK", "PYTHON"))}
        env["PYTHONDONTWRITEBYTECODE"] = "1"
        where = run([python, "-c", "import tagwalk, sys; print(tagwalk.__file__); print(tagwalk.__version__)"],
                    "import", cwd=work, env=env).stdout.split()
        if not where[0].startswith(os.path.realpath(venv) + os.sep) and not where[0].startswith(venv + os.sep):
            fail("tagwalk imported from %s, not from the virtual environment" % where[0])
        with open(os.path.join(SOURCE, "VERSION"), encoding="ascii") as version:
            if where[1] != version.read().strip():
                fail("tagwalk.__version__ is %s, VERSION says otherwise" % where[1])

        example = readme_example()
        with open(os.path.join(work, "example.py"), "w", encoding="utf-8") as out:
            out.write(example + "print(frames.shape, frames.dtype)\n")
        done = run([python, "example.py"], "the README's example", cwd=work, env=env)
        if done.stdout != "DOE^JANE 366\n(2, 8, 8) uint8\n":
            fail("the README's example printed %r" % done.stdout, done)

        run([python, "-m", "tagwalk", "index", "archive", "--out", "x.sqlite"], "python -m tagwalk index",
            cwd=work, env=env, timeout=120)
        with sqlite3.connect(os.path.join(work, "x.sqlite")) as db:
            tables = [r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")]
            files = sorted(r[0] for r in db.execute("SELECT path FROM files"))
        if files != ["archive/a.dcm", "archive/sub/b.dcm"]:
            fail("the index's SQLite table files holds %s (tables %s)" % (files, tables))

        # No main guard: the index must not re-run the script in workers.
        with open(os.path.join(work, "plain.py"), "w", encoding="utf-8") as out:
            out.write("import tagwalk\ntable = tagwalk.index('archive')\nprint(len(table), table['ok'].all())\n")
        done = run([python, "plain.py"], "a plain script with a top-level tagwalk.index", cwd=work, env=env,
                   timeout=120)
        if done.stdout != "2 True\n":
            fail("the plain script printed %r" % done.stdout, done)

        # The types: the README's example as mypy reads it, and the stub
        # beside the extension it describes. The two run side by side.
        cache = os.path.join(top, "mypy-cache")
        config = os.path.join(top, "mypy.ini")
        with open(config, "w", encoding="ascii") as out:
            out.write("[mypy]\n")
        checks = [subprocess.Popen([python, "-m", "mypy", "--cache-dir", cache + "1", "--strict", "example.py"],
                                   cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True),
                  subprocess.Popen([python, "-m", "mypy.stubtest", "--mypy-config-file", config,
                                    "tagwalk._tagwalk"], cwd=work, env=dict(env, MYPY_CACHE_DIR=cache + "2"),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)]
        for what, check in zip(("mypy --strict on the README's example", "stubtest on tagwalk._tagwalk"), checks):
            out, _ = check.communicate(timeout=300)
            if check.returncode != 0:
                fail("%s:\n%s" % (what, out))
        print("installed into a virtual environment from %s; README example, index to SQLite, plain script, "
              "mypy and stubtest all ran" % wheels[0])
        return 0
    finally:
        if keep is None:
            shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
