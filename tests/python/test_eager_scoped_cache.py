"""An eager op's recipe is found again whatever name or name scope the caller gives the op:
tf.add under different names and scopes, and the generated op wrapper without any, all run one
recipe compiled once, on the device.

Compilations are counted from the graph-compilation events of the event log of a fresh
interpreter; the stand-in's launch counter shows every call ran on the device.
"""
from conftest import run_logging_compilations

_WORK = """
import ctypes, json, sys
import numpy as np
import tensorflow as tf
from tensorflow.python.ops import gen_math_ops
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
sys.path.insert(0, sys.argv[3])
from kvu_counters import device_counters

def scoped(a, b):
    with tf.name_scope("outer"):
        with tf.name_scope("inner"):
            return tf.add(a, b, name="second")

calls = [
    lambda a, b: tf.add(a, b),
    lambda a, b: tf.add(a, b, name="first"),
    scoped,
    lambda a, b: gen_math_ops.add_v2(a, b, name="direct"),
    lambda a, b: tf.add(a, b),
]
before = device_counters(sys.argv[2]).launches
results = []
for i, call in enumerate(calls):
    with tf.device("/device:KVU:0"):
        a = tf.constant(np.arange(4, dtype=np.float32).reshape(2, 2) + i)
        b = tf.constant(np.full([2, 2], 0.5, dtype=np.float32))
        got = call(a, b)
    assert got.device.endswith("/device:KVU:0"), got.device
    results.append(got.numpy().tolist())
print(json.dumps([results, device_counters(sys.argv[2]).launches - before]))
"""


def test_named_and_scoped_eager_ops_compile_once(plugin, tmp_path):
    (results, launches), compiled = run_logging_compilations(_WORK, plugin, tmp_path)

    import numpy as np

    expected = [(np.arange(4, dtype=np.float32).reshape(2, 2) + i + 0.5).tolist()
                for i in range(5)]
    assert results == expected
    assert launches == len(expected), launches  # one launch per call, none fell to the CPU
    assert compiled == ["AddV2_2float"]
