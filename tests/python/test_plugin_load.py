"""The plug-in loads into a fresh TensorFlow process, reports its version record and exports the
runtime's dispatch tables."""
import json
import re
import textwrap

import pytest

from conftest import run_python

# Runs in a fresh interpreter, so that nothing else of the test session is loaded first.
_PROBE = textwrap.dedent(
    """
    import ctypes, json, sys
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    lib = ctypes.CDLL(sys.argv[1], mode=ctypes.RTLD_GLOBAL)
    for name in ("VERSION", "VERSION_HASH", "BUILD_DATE", "VERSION_TF"):
        getattr(lib, name).restype = ctypes.c_char_p
    lib.BUILD_DIRTY.restype = ctypes.c_bool
    record = ctypes.c_char_p.in_dll(lib, "VERSION_STR").value.decode()
    tables = {name: bool(ctypes.c_void_p.in_dll(lib, name).value)
              for name in ("crv_api", "kvcl_api")}
    lib.EnableCorvaneApi()
    lib.EnableCorvaneApiLogger()  # no logger loaded: stays on the defaults
    print(json.dumps({
        "record": record,
        "version": lib.VERSION().decode(),
        "hash": lib.VERSION_HASH().decode(),
        "date": lib.BUILD_DATE().decode(),
        "tf": lib.VERSION_TF().decode(),
        "dirty": lib.BUILD_DIRTY(),
        "tf_runtime": tf.__version__,
        "tables": tables,
        "api_after_enable": bool(ctypes.c_void_p.in_dll(lib, "crv_api").value),
    }))
    """
)


@pytest.fixture(scope="module")
def probe(plugin, tmp_path_factory):
    done = run_python(_PROBE, plugin, cwd=tmp_path_factory.mktemp("probe"))
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


pytestmark = pytest.mark.xdist_group("plugin_load")


def test_plugin_loads_and_reports_its_version(probe):
    info = probe
    assert info["tf"] == "2.8.4"
    assert info["tf"] == info["tf_runtime"]

    fields = info["record"].split(",")
    assert len(fields) == 8
    assert fields[0] == "BEGIN_VERSION_STR>>>"
    assert fields[1] == "kavero_device"
    assert fields[7] == "<<<END_VERSION_STR"
    assert fields[2] == info["version"] and re.fullmatch(r"\d+\.\d+\.\d+", info["version"])
    assert fields[3] == info["hash"] and re.fullmatch(r"[0-9a-f]{40}", info["hash"])
    assert fields[4] == info["date"]
    assert re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", info["date"])
    assert fields[5] == info["tf"]
    assert info["dirty"] == (fields[6] != "")


def test_plugin_exports_dispatch_tables(probe):
    assert probe["tables"] == {"crv_api": True, "kvcl_api": True}
    assert probe["api_after_enable"]
