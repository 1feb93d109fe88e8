"""Runs the Python package's pytest suite against a build tree (ctest calls this).

    run.py --build BUILD_DIR [--sanitized] [--tests SUBDIR] [pytest arguments...]

The package is imported from BUILD_DIR/python; the command-line host is
BUILD_DIR/tagwalk. In a sanitized build the extension cannot load into an
interpreter that was not started with the sanitizer's runtime: the suite is
then skipped (exit 77) and says so.
"""
import os
import subprocess
import sys


def main(argv):
    build, sanitized, tests, rest = None, False, None, []
    i = 0
    while i < len(argv):
        if argv[i] in ("--build", "--tests"):
            if argv[i] == "--build":
                build = argv[i + 1]
            else:
                tests = argv[i + 1]
            i += 2
            continue
        if argv[i] == "--sanitized":
            sanitized = True
        else:
            rest.append(argv[i])
        i += 1
    if build is None:
        print("usage: run.py --build BUILD_DIR [--sanitized] [--tests SUBDIR] [pytest arguments]", file=sys.stderr)
        return 2
    build = os.path.abspath(build)
    env = dict(os.environ)
    package = os.path.join(build, "python")
    env["PYTHONPATH"] = package + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["TAGWALK_CLI"] = os.path.join(build, "tagwalk")
    env["TAGWALK_BUILD"] = build
    env.setdefault("PYTHONDONTWRITEBYTECODE", "1")
    if sanitized:
        probe = subprocess.run([sys.executable, "-c", "import tagwalk"], env=env, capture_output=True, text=True)
        if probe.returncode != 0:
            last = (probe.stderr.strip().splitlines() or ["?"])[-1]
            print("skipped: the extension of a sanitized build does not load into %s (%s)" % (sys.executable, last))
            return 77
    here = os.path.dirname(os.path.abspath(__file__))
    # The index's tests (SUBDIR index) are a ctest entry of their own, run beside these.
    paths = [os.path.join(here, tests)] if tests else [here, "--ignore=" + os.path.join(here, "index")]
    command = [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider"] + paths + rest
    return subprocess.call(command, env=env, cwd=here)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
