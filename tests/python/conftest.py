"""Makes the shared test helpers (fakes.py) and the sample scene and main job (scripts/) importable
from every test folder, and holds the fixtures that several folders use."""

import os
import subprocess
import sys
import textwrap

import pytest

# Tests talk only to servers they start on 127.0.0.1: a missing model file is never fetched from the
# default hosts (tests that download turn this off for themselves). Child processes inherit it.
os.environ["NOLU_CAMERA_SDK_NO_DOWNLOAD"] = "1"

_HERE = os.path.dirname(os.path.abspath(__file__))
for _path in (_HERE, os.path.normpath(os.path.join(_HERE, "..", "..", "scripts"))):
    if _path not in sys.path:
        sys.path.insert(0, _path)


@pytest.fixture
def cache(tmp_path):
    """The package's cache folder (models, compiled-model cache) set to a fresh folder."""
    import nolu_camera_sdk

    nolu_camera_sdk.set_cache_dir(tmp_path)
    yield tmp_path
    nolu_camera_sdk.set_cache_dir(None)

@pytest.fixture(scope="session")
def certificate(tmp_path_factory):
    """(cert, key): a self-signed certificate for 127.0.0.1, made with openssl at test time, for the
    local HTTPS servers (the camera-info service, the model server); clients trust it as their CA file."""
    d = tmp_path_factory.mktemp("tls")
    cert, key = d / "cert.pem", d / "key.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", str(key), "-out", str(cert)], check=True, capture_output=True)
    return cert, key

# scripts/sanitize.sh: OpenVINO's runtime cannot load under AddressSanitizer
# (its threading library is opened with RTLD_DEEPBIND); tests that load it skip.
_LOADS_OPENVINO = ("engines/test_ov_runner.py", "test_available_engines")


def pytest_collection_modifyitems(config, items):
    if not os.environ.get("NOLU_SKIP_OPENVINO"):
        return
    skip = pytest.mark.skip(reason="OpenVINO cannot load under AddressSanitizer")
    for item in items:
        if any(part in item.nodeid for part in _LOADS_OPENVINO):
            item.add_marker(skip)


# A library that writes a file at exit, as HDF5 or a C++ static stream finishing its file does:
# through atexit (registered by its constructor) or a static C++ object's destructor.
AT_EXIT_C = textwrap.dedent("""
    #include <stdio.h>
    #include <stdlib.h>
    static char path[4096];
    static void finish(void) {
        FILE* f = fopen(path, "w");
        if (f) { fputs("finished", f); fclose(f); }
    }
    __attribute__((constructor)) static void start(void) {
        const char* p = getenv("PROBE_FILE");
        if (p) { snprintf(path, sizeof path, "%s.atexit", p); atexit(finish); }
    }
""")
STATIC_CXX = textwrap.dedent("""
    #include <cstdlib>
    #include <fstream>
    #include <string>
    struct Finisher {
        std::string path;
        Finisher() { if (const char* p = std::getenv("PROBE_FILE")) path = std::string(p) + ".static"; }
        ~Finisher() { if (!path.empty()) std::ofstream(path) << "finished"; }
    } finisher;
""")


@pytest.fixture(scope="session")
def exit_libraries(tmp_path_factory):
    """{"atexit": path, "static": path}: shared libraries that write "<$PROBE_FILE>.atexit" /
    "<$PROBE_FILE>.static" at exit, built with gcc / g++ at test time."""
    folder = tmp_path_factory.mktemp("exit_libraries")
    built = {}
    for name, compiler, source in (("atexit", "gcc", AT_EXIT_C), ("static", "g++", STATIC_CXX)):
        src = folder / f"{name}.{'c' if compiler == 'gcc' else 'cpp'}"
        src.write_text(source)
        lib = folder / f"lib{name}.so"
        subprocess.run([compiler, "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
        built[name] = str(lib)
    return built
