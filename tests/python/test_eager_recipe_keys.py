"""Which eager calls find a recipe again and which compile anew: a call that changes a shape, a
dtype, a host-memory value, the aliasing of its inputs or the number of its inputs must not run
another call's recipe, and a call that repeats an earlier one must not compile again, however
many calls came between.

One fresh interpreter runs the table on "/device:KVU:0" with soft placement off; the event log
gives the graphs compiled, the stand-in's launch counter shows every call ran on the device, and
every result is compared with numpy's.
"""
from conftest import run_logging_compilations

_WORK = """
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
sys.path.insert(0, sys.argv[3])
from kvu_counters import device_counters

def arr(shape, dtype=np.float32, start=0):
    n = int(np.prod(shape))
    return (np.arange(n) + start).reshape(shape).astype(dtype)

def add(x, y):
    return tf.add(tf.constant(x), tf.constant(y)), x + y

def add_self(x):
    t = tf.constant(x)
    return tf.add(t, t), x + x

def total(x, axis):
    return tf.reduce_sum(tf.constant(x), axis=axis), x.sum(axis=axis)

def add_n(xs):
    return tf.add_n([tf.constant(x) for x in xs]), sum(xs)

calls = [
    ("add", lambda: add(arr([2, 2]), arr([2, 2], start=5))),
    ("add, other values", lambda: add(arr([2, 2], start=1), arr([2, 2], start=9))),
    ("add, other shape", lambda: add(arr([3, 2]), arr([3, 2], start=5))),
    ("add, first shape again", lambda: add(arr([2, 2], start=2), arr([2, 2]))),
    ("add, other dtype", lambda: add(arr([2, 2], np.int64), arr([2, 2], np.int64))),
    ("add, one input twice", lambda: add_self(arr([2, 2], start=3))),
    ("add, two inputs again", lambda: add(arr([2, 2], start=4), arr([2, 2]))),
    ("sum over 1", lambda: total(arr([2, 3]), 1)),
    ("sum over 0", lambda: total(arr([2, 3]), 0)),
    ("sum over 1 again", lambda: total(arr([2, 3], start=7), 1)),
    ("add_n of 6", lambda: add_n([arr([2], start=i) for i in range(6)])),
    ("add_n of 6, other values", lambda: add_n([arr([2], start=3 * i) for i in range(6)])),
    ("add_n of 6, other shape", lambda: add_n([arr([3], start=i) for i in range(6)])),
]
failures = []
before = device_counters(sys.argv[2]).launches
for name, call in calls:
    with tf.device("/device:KVU:0"):
        got, expected = call()
    if not got.device.endswith("/device:KVU:0"):
        failures.append((name, got.device))
    elif not np.array_equal(got.numpy(), expected):
        failures.append((name, got.numpy().tolist(), expected.tolist()))
launches = device_counters(sys.argv[2]).launches - before
print(json.dumps([failures, launches, len(calls)]))
"""

# The graphs compiled, in call order: every call that changes what the recipe was built for
# compiles, every repeat finds its recipe.
_EXPECTED_COMPILATIONS = [
    "AddV2_2float",   # add
    "AddV2_2float",   # other shape
    "AddV2_2int64",   # other dtype
    "AddV2_2float",   # one input twice: the two inputs share a buffer
    "Sum_1float_1int32",  # sum over 1
    "Sum_1float_1int32",  # sum over 0: the axis is a host-memory value
    "AddN_6float",    # add_n of 6
    "AddN_6float",    # other shape
]


def test_eager_calls_compile_exactly_when_their_key_changes(plugin, tmp_path):
    (failures, launches, calls), compiled = run_logging_compilations(_WORK, plugin, tmp_path)
    assert failures == []
    assert launches == calls  # one launch per call: none fell to the CPU
    assert compiled == _EXPECTED_COMPILATIONS
