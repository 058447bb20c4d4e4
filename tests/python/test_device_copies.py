"""Tensors copied between host and the KVU device through TensorFlow's eager runtime.

Creating a constant under a KVU device scope copies it host to device; `.numpy()` copies it
back. Each case runs in a fresh interpreter: the plug-in, the runtime's fault switches and the
compile-only mode are process-wide.
"""
import json
import textwrap

import pytest

from conftest import run_python, runtime_path

_DTYPES = ["float32", "bfloat16", "int8", "int16", "int32", "int64",
           "uint8", "uint16", "uint32", "uint64", "bool"]

_ROUND_TRIP = textwrap.dedent(
    """
    import ctypes, json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    runtime = ctypes.CDLL(sys.argv[2])

    def bytes_copied():
        counters = (ctypes.c_uint64 * 64)()  # bytes_copied[4] leads the counters record
        assert runtime.kvusim_get_counters(counters) == 0
        return counters[0], counters[1]     # host to device, device to host

    rng = np.random.default_rng(5)
    results = {}
    for name in json.loads(sys.argv[3]):
        dtype = tf.as_dtype(name)
        np_dtype = np.dtype(dtype.as_numpy_dtype)
        for shape in [(), (0,), (3, 0), (7,), (513, 1031)]:
            count = int(np.prod(shape))
            if name == "bool":
                host = rng.integers(0, 2, size=shape).astype(np.bool_)
            else:  # every bit pattern, NaNs and denormals included
                raw = rng.integers(0, 256, size=count * np_dtype.itemsize, dtype=np.uint8)
                host = raw.view(np_dtype).reshape(shape)
            with tf.device("/device:KVU:0"):
                on_device = tf.constant(host, dtype=dtype)
            back = on_device.numpy()
            results[f"{name}{list(shape)}"] = {
                "device": on_device.device,
                "same": back.shape == host.shape and back.tobytes() == host.tobytes(),
            }

    # A float tensor takes the device's transfer path both ways (some integer types stay in
    # host memory on accelerators).
    host = rng.standard_normal((1024, 1024)).astype(np.float32)
    before = bytes_copied()
    with tf.device("/device:KVU:0"):
        on_device = tf.constant(host)
    same = on_device.numpy().tobytes() == host.tobytes()
    after = bytes_copied()
    print(json.dumps({"results": results, "large_same": same, "nbytes": host.nbytes,
                      "to_device": after[0] - before[0], "to_host": after[1] - before[1]}))
    """
)

# One copy to the device and back per value type named on the command line.
_ONE_COPY = textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    results = {}
    for dtype in sys.argv[2:]:
        out = results[dtype] = {}
        try:
            with tf.device("/device:KVU:0"):
                t = tf.constant(np.full((2, 3, 3), 5, dtype=dtype))
            out["device"] = t.device
            out["value"] = t.numpy().astype(np.float64).tolist()
        except Exception as e:  # reported to the test
            out["error"] = [type(e).__name__, str(e)]
    print(json.dumps(results))
    """
)


def _run(plugin, script, *args, cwd, env=None):
    out = run_python(script, plugin, *args, env=env, cwd=cwd)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def test_round_trip_is_bit_exact_for_every_device_type(plugin, tmp_path):
    # Every stream item starts after a random delay: a copy back reported done before its
    # bytes arrived would show up as wrong data.
    info = _run(plugin, _ROUND_TRIP, runtime_path(), json.dumps(_DTYPES), cwd=tmp_path,
                env={"KVUSIM_DELAY_US": "200,seed=3"})
    bad = {k: v for k, v in info["results"].items()
           if not v["same"] or not v["device"].endswith("device:KVU:0")}
    assert not bad
    assert len(info["results"]) == 5 * len(_DTYPES)
    assert info["large_same"]
    assert info["to_device"] >= info["nbytes"]
    assert info["to_host"] >= info["nbytes"]


@pytest.mark.parametrize(
    "direction,message",
    [("h2d", "DMA to KVU failed"), ("d2h", "DMA from KVU failed")],
)
def test_refused_transfer_raises_data_loss_with_the_runtime_error(plugin, tmp_path, direction,
                                                                   message):
    info = _run(plugin, _ONE_COPY, "float32", cwd=tmp_path, env={"KVUSIM_FAIL_COPY": direction})
    name, text = info["float32"]["error"]
    assert name == "DataLossError"
    assert f"{message}. Error details: crvStatus(10), message: " in text


def test_compile_only_mode_gives_placeholder_data_on_the_host(plugin, tmp_path):
    both = _run(plugin, _ONE_COPY, "float32", "float16", cwd=tmp_path,
                env={"TF_COMPILE_ONLY_MODE": "1"})
    info = both["float32"]
    assert info["device"].endswith("device:KVU:0")
    value = info["value"]
    # Nothing went to the device: the host copy holds identity diagonals, not the 5s.
    for k in range(2):
        for j in range(3):
            assert value[k][j][j] == 1.0

    assert both["float16"]["error"] == [
        "UnimplementedError", "Unsupported type half to fillHostTensorWithDummyDatatType"]
