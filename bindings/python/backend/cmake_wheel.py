"""A PEP 517 build backend that builds the package spallow with the project's CMake build.

The wheel holds what `cmake --install --component python` installs, so the module's sources and
flags are listed once, in CMake. It needs CMake, a compiler and the packages scripts/setup
installs; nothing from the package index.
"""

import base64
import csv
import hashlib
import io
import os
import pathlib
import re
import shutil
import subprocess
import sys
import sysconfig
import tarfile
import tempfile
import zipfile

try:
    import tomllib
except ImportError:  # Python before 3.11
    import tomli as tomllib

ROOT = pathlib.Path(__file__).resolve().parents[3]


def _project():
    with open(ROOT / "pyproject.toml", "rb") as file:
        project = tomllib.load(file)["project"]
    cmake = (ROOT / "CMakeLists.txt").read_text()
    project["version"] = re.search(r"project\(\w+ VERSION ([0-9.]+)", cmake).group(1)
    return project


def _metadata(project):
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}", f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}"]
    lines += [f"Requires-Dist: {d}" for d in project["dependencies"]]
    return "\n".join(lines) + "\n"


def _dist_info(project):
    return f"{project['name']}-{project['version']}.dist-info"


def _tag():
    interpreter = f"cp{sys.version_info.major}{sys.version_info.minor}"
    abi = interpreter + sys.abiflags
    platform = re.sub(r"[-.]", "_", sysconfig.get_platform())
    return f"{interpreter}-{abi}-{platform}"


def _run(command):
    print("+", " ".join(map(str, command)), flush=True)
    subprocess.run(command, check=True, stdout=sys.stderr)


def _build_package(build, stage):
    """The installed package folder: a release build of the module for this interpreter."""
    configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                 f"-DPython_EXECUTABLE={sys.executable}", "-DSPALLOW_BUILD_TESTS=OFF",
                 "-DSPALLOW_BUILD_BENCHMARKS=OFF"]
    if shutil.which("ninja"):
        configure += ["-G", "Ninja"]
    _run(configure)
    _run(["cmake", "--build", build, "--target", "spallow_python"])
    _run(["cmake", "--install", build, "--component", "python", "--prefix", stage])
    (package,) = pathlib.Path(stage).glob("lib/python*/site-packages/spallow")
    return package


def _record_line(name, data):
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, f"sha256={digest}", str(len(data))]


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    project = _project()
    folder = pathlib.Path(metadata_directory) / _dist_info(project)
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "METADATA").write_text(_metadata(project))
    return folder.name


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    project = _project()
    tag = _tag()
    name = f"{project['name']}-{project['version']}-{tag}.whl"
    dist_info = _dist_info(project)
    with tempfile.TemporaryDirectory(prefix="spallow-wheel-") as scratch:
        package = _build_package(pathlib.Path(scratch) / "build", pathlib.Path(scratch) / "stage")
        files = {f"spallow/{p.relative_to(package)}": p.read_bytes()
                 for p in sorted(package.rglob("*")) if p.is_file()}
        files[f"{dist_info}/METADATA"] = _metadata(project).encode()
        files[f"{dist_info}/WHEEL"] = (
            f"Wheel-Version: 1.0\nGenerator: cmake_wheel\nRoot-Is-Purelib: false\nTag: {tag}\n"
        ).encode()
        record = io.StringIO()
        writer = csv.writer(record, lineterminator="\n")
        for file, data in files.items():
            writer.writerow(_record_line(file, data))
        writer.writerow([f"{dist_info}/RECORD", "", ""])
        files[f"{dist_info}/RECORD"] = record.getvalue().encode()
        # Written under another name first, so a failed build leaves no wheel behind.
        target = pathlib.Path(wheel_directory) / name
        partial = target.with_suffix(".partial")
        with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as wheel:
            for file, data in files.items():
                info = zipfile.ZipInfo(file, date_time=(1980, 1, 1, 0, 0, 0))
                info.external_attr = (0o755 if file.endswith(".so") else 0o644) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                wheel.writestr(info, data)
        os.replace(partial, target)
    return name


def build_sdist(sdist_directory, config_settings=None):
    """The files git tracks, with PKG-INFO; needs a git checkout."""
    project = _project()
    base = f"{project['name']}-{project['version']}"
    tracked = subprocess.run(["git", "-C", ROOT, "ls-files", "-z"], check=True,
                             capture_output=True).stdout.decode().split("\0")
    target = pathlib.Path(sdist_directory) / f"{base}.tar.gz"
    partial = target.with_suffix(".partial")
    with tarfile.open(partial, "w:gz", format=tarfile.PAX_FORMAT) as sdist:
        for file in filter(None, tracked):
            if (ROOT / file).is_file():
                sdist.add(ROOT / file, f"{base}/{file}", recursive=False)
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata(project).encode()
        info.size = len(data)
        sdist.addfile(info, io.BytesIO(data))
    os.replace(partial, target)
    return target.name
