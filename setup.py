"""Builds the Python package with the project's CMake build.

setuptools drives it (pyproject.toml); the extension, the plug-in, the host
runtime and the bundled dictionary come from CMake's "python" install
component, put into the package's directory of the build.

    pip install --no-build-isolation .

TAGWALK_CMAKE_BUILD_DIR names a configured build tree to reuse (its
targets are brought up to date; it must be built for this interpreter);
otherwise a tree of the package's own is configured under build/pip, with
neither tests nor benchmarks. TAGWALK_JOBS caps the build's jobs.
"""
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

ROOT = os.path.dirname(os.path.abspath(__file__))
with open(os.path.join(ROOT, "VERSION"), encoding="ascii") as version_file:
    VERSION = version_file.read().strip()


def _run(command):
    print(" ".join(command), flush=True)
    subprocess.check_call(command)


def _cached(build_dir, name):
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt"), encoding="utf-8", errors="replace") as cache:
            for line in cache:
                if line.startswith(name + ":"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


class BuildWithCMake(build_py):
    """The pure-Python files as setuptools copies them, then the package's build products beside them."""

    def run(self):
        super().run()
        build_dir = os.environ.get("TAGWALK_CMAKE_BUILD_DIR")
        if build_dir:
            build_dir = os.path.abspath(build_dir)
            # An extension built for another interpreter would not import.
            built_for = _cached(build_dir, "Python3_EXECUTABLE")
            suffix = sysconfig.get_config_var("EXT_SUFFIX")
            if built_for and subprocess.run(
                    [built_for, "-c", "import sysconfig, sys; sys.exit(sysconfig.get_config_var('EXT_SUFFIX') != %r)"
                     % suffix]).returncode != 0:
                sys.exit("setup.py: %s is built for %s, whose extensions are not %s" % (build_dir, built_for, suffix))
        else:
            build_dir = os.path.join(ROOT, "build", "pip")
            _run(["cmake", "-S", ROOT, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                  "-DTAGWALK_TESTS=OFF", "-DTAGWALK_BENCH=OFF", "-DTAGWALK_PYTHON=ON",
                  "-DPython3_EXECUTABLE=" + sys.executable]
                 + (["-G", "Ninja"] if shutil.which("ninja") and not os.path.exists(
                     os.path.join(build_dir, "CMakeCache.txt")) else []))
        jobs = os.environ.get("TAGWALK_JOBS") or str(os.cpu_count() or 2)
        # Only what the package holds, not the program or the tests.
        _run(["cmake", "--build", build_dir, "-j", jobs, "--target", "tagwalk_python_package", "hvhost"])
        with tempfile.TemporaryDirectory() as stage:
            # DESTDIR catches an install directory given as an absolute path too.
            print("DESTDIR=%s" % stage, flush=True)
            subprocess.check_call(["cmake", "--install", build_dir, "--component", "python", "--prefix", "/p"],
                                  env=dict(os.environ, DESTDIR=stage))
            package = None
            for where, dirs, _ in os.walk(stage):
                if os.path.basename(where) == "tagwalk" and os.path.exists(os.path.join(where, "_version.py")):
                    package = where
                    break
            if package is None:
                sys.exit("setup.py: the CMake install left no package in %s" % stage)
            target = os.path.join(self.build_lib, "tagwalk")
            for name in os.listdir(package):
                source = os.path.join(package, name)
                if os.path.isfile(source) and not name.endswith(".py"):
                    shutil.copy2(source, os.path.join(target, name))
            shutil.copy2(os.path.join(package, "_version.py"), os.path.join(target, "_version.py"))


class BinaryDistribution(Distribution):
    """A wheel for this platform and interpreter: the package holds compiled code."""

    def has_ext_modules(self):
        return True


setup(version=VERSION, cmdclass={"build_py": BuildWithCMake}, distclass=BinaryDistribution,
      package_data={"tagwalk": ["py.typed", "*.pyi"]})
