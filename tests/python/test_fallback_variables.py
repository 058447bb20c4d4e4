"""The CPU fallback with device variables it cannot simply copy: one never initialised, and one
of bfloat16. A rescue must refuse what the CPU refuses and compute what the CPU computes; the
process must never stop (TensorFlow's update kernels stop it on a variable of no type, and read a
bfloat16 buffer as float when their type attribute says float).

Each case runs in a fresh interpreter of its own, with soft placement off and the fallback on.
"""
import json

import pytest

from conftest import run_python

_UNINITIALIZED = """
import json, sys
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.compat.v1.disable_eager_execution()

def apply_on(device):
    graph = tf.Graph()
    with graph.as_default(), tf.device(device):
        v = tf.compat.v1.get_variable("v", [3], use_resource=True,
                                      initializer=tf.compat.v1.ones_initializer())
        step = tf.raw_ops.ResourceApplyGradientDescent(
            var=v.handle, alpha=tf.constant(0.1), delta=tf.constant([1.0, 2.0, 3.0]))
    config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
    with tf.compat.v1.Session(graph=graph, config=config) as session:
        try:
            session.run(step)  # the initializer never ran
            return "ran"
        except Exception as e:
            return type(e).__name__

print(json.dumps({"kvu": apply_on("/device:KVU:0"), "cpu": apply_on("/device:CPU:0")}))
"""

_BF16_VARIABLE = """
import json, os, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
rng = np.random.default_rng(3)
W0 = rng.uniform(-1, 1, (5, 3)).astype(np.float32)

def train(device, refuse):
    with tf.device(device):
        v = tf.Variable(tf.constant(W0, tf.bfloat16))
        acc = tf.Variable(tf.ones([5, 3], tf.bfloat16))

    @tf.function(input_signature=[tf.TensorSpec([None, 3], tf.bfloat16),
                                  tf.TensorSpec([None], tf.int32)])
    def step(g, i):
        tf.raw_ops.ResourceSparseApplyAdagrad(var=v.handle, accum=acc.handle,
                                              lr=tf.constant(0.5, tf.bfloat16), grad=g,
                                              indices=i)
        return v.read_value() * 2.0

    if refuse:
        os.environ["KVUSIM_FAIL_COMPILE"] = "recipe:*"
    try:
        out = []
        with tf.device(device):
            for rows in ([0, 3], [4], [1, 1, 2]):
                g = tf.constant(rng.uniform(-1, 1, (len(rows), 3)), tf.bfloat16)
                out.append(step(g, tf.constant(rows, tf.int32)))
        return [o.device for o in out], [tf.cast(o, tf.float32).numpy().tolist() for o in out]
    finally:
        os.environ.pop("KVUSIM_FAIL_COMPILE", None)

rng = np.random.default_rng(4)
want = train("/device:CPU:0", False)[1]
rng = np.random.default_rng(4)
devices, got = train("/device:KVU:0", True)
print(json.dumps({"devices": devices, "got": got, "want": want}))
"""


def _run(plugin, tmp_path, script):
    out = run_python(script, plugin, cwd=tmp_path, timeout=300)
    assert out.returncode == 0, out.stderr[-3000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.expects_cpu_fallback(reason="the host is asked to run what the device refused")
def test_an_uninitialized_variable_is_refused_as_on_the_cpu(plugin, tmp_path):
    result = _run(plugin, tmp_path, _UNINITIALIZED)
    assert result["cpu"] == "InternalError"  # "Invalid variable reference."
    assert result["kvu"] == result["cpu"]


@pytest.mark.expects_cpu_fallback(reason="KVUSIM_FAIL_COMPILE refuses every recipe")
def test_a_bfloat16_variable_is_updated_in_bfloat16_on_the_host(plugin, tmp_path):
    result = _run(plugin, tmp_path, _BF16_VARIABLE)
    assert result["devices"] == ["/job:localhost/replica:0/task:0/device:KVU:0"] * 3
    assert result["got"] == result["want"]
