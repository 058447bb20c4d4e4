"""Constant handling on KVU: TF_CONST_HANDLING_MODE chooses where constants are specialized
(1: the graph pass ConstSpecializationPass; 0: the cluster compile step; 2: nowhere). Whatever
the mode, a function on the device computes what the CPU computes.

Each case runs in a fresh interpreter: the mode is read while graphs are optimized, and the
dumps belong to the process. Soft placement is off, so an op without a KVU kernel fails instead
of quietly running on the CPU.
"""
import json
import pathlib
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

_PRELUDE = """
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
"""

_DUMP = "kavero_POST_REWRITE_FOR_EXEC_08_ConstSpecializationPass"


def _run(plugin, body, cwd, env):
    script = _PRELUDE + COUNTERS_PRELUDE + textwrap.dedent(body)
    out = run_python(script, plugin, runtime_path(), env=dict(env, TF_CPP_MIN_LOG_LEVEL="2"),
                     cwd=cwd, timeout=300)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def _op_types(path):
    from google.protobuf import text_format
    from tensorflow.core.framework import graph_pb2

    graph_def = text_format.Parse(path.read_text(), graph_pb2.GraphDef())
    return [node.op for node in graph_def.node]


# Constants read in device memory (the addends and factors) and in host memory (the shape of
# the reshape), on KVU and, for the oracle, on the CPU.
_FUNCTION = """
@tf.function
def scaled(x):
    y = x * tf.constant([[2.0, 3.0, 4.0]]) + tf.constant(0.5)
    y = tf.reshape(y, tf.constant([3, 2]))
    return tf.cast(y, tf.int32) - tf.constant(1), y / tf.constant(4.0)

x = tf.constant([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])
with tf.device("/device:CPU:0"):
    want = scaled(x)
before = device_counters(sys.argv[2])
with tf.device("/device:KVU:0"):
    got = scaled(x)
after = device_counters(sys.argv[2])
print(json.dumps({
    "devices": [t.device for t in got],
    "got": [t.numpy().tolist() for t in got],
    "want": [t.numpy().tolist() for t in want],
    "device_nodes": after.nodes_executed - before.nodes_executed,
}))
"""


_MODE_2_FAULT = pytest.mark.expects_cpu_fallback(
    reason="known fault: with TF_CONST_HANDLING_MODE=2 the cluster build takes the constants "
    "inside the cluster as rank-0 tensors of no type (add_reshape of [] to [1,3], 'Unsupported "
    "data type 0'), and the fallback runs the cluster on the host")


@pytest.mark.parametrize("mode", [None, "0", "1", pytest.param("2", marks=_MODE_2_FAULT)])
def test_every_mode_computes_what_the_cpu_computes(plugin, tmp_path, mode):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    env = {"TF_DUMP_GRAPH_PREFIX": str(dumps), "TF_CONST_HANDLING_MODE": mode}
    result = _run(plugin, _FUNCTION, tmp_path, env)

    assert all(d.endswith("device:KVU:0") for d in result["devices"]), result["devices"]
    assert result["device_nodes"] > 0
    assert result["got"] == result["want"]

    # The pass's dump follows it in every mode; only mode 1 specializes.
    specialized = [p for p in dumps.iterdir() if p.name.startswith(_DUMP)]
    assert specialized, sorted(p.name for p in dumps.iterdir())
    dev_consts = sum(_op_types(p).count("KaveroDevConst") for p in specialized)
    if mode == "1":
        assert dev_consts >= 3
    else:
        assert dev_consts == 0


# A constant on KVU feeds a direct call of a library function (a consumer without a kernel
# definition of its own) and a device op. The call keeps its constant: the graph runs and equals
# the CPU. Inlining is off so that the call reaches the pass as a call.
_CALL_AND_DEVICE_OP = """
from tensorflow.python.framework import function

def build(device):
    graph = tf.Graph()
    with graph.as_default():
        @function.Defun(tf.float32, func_name="KvuConstTestTwice", noinline=True)
        def twice(x):
            return x + x
        with tf.device(device):
            c = tf.constant([1.5, -2.0], name="c")
            out = twice(c) + c * tf.constant(3.0)
    return graph, out

def run(device):
    graph, out = build(device)
    config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
    config.graph_options.optimizer_options.do_function_inlining = False
    config.graph_options.rewrite_options.disable_meta_optimizer = True
    with tf.compat.v1.Session(graph=graph, config=config) as session:
        return session.run(out).tolist()

want = run("/device:CPU:0")
before = device_counters(sys.argv[2]).launches
got = run("/device:KVU:0")
print(json.dumps({"got": got, "want": want,
                  "launches": device_counters(sys.argv[2]).launches - before}))
"""


def test_constant_feeding_a_function_call_stays(plugin, tmp_path):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    env = {"TF_CONST_HANDLING_MODE": "1", "TF_DUMP_GRAPH_PREFIX": str(dumps)}
    result = _run(plugin, _CALL_AND_DEVICE_OP, tmp_path, env)
    assert result["got"] == result["want"]
    assert result["launches"] > 0
    # The multiplication took a device constant while the call kept the "Const".
    ops = [op for p in dumps.iterdir() if p.name.startswith(_DUMP) for op in _op_types(p)]
    assert "KaveroDevConst" in ops and "KvuConstTestTwice" in ops


# Inside a lowered cond, a constant whose only tie to the branch is a control edge from the
# branch's pivot keeps another node in the branch. Were it dropped, the branch's result would
# be computed whatever the predicate and could reach the merge first.
_CONTROL_ONLY_CONSTANT = """
# Grappler would fold the control-only constant away before the device's passes see it.
tf.config.optimizer.set_experimental_options({"disable_meta_optimizer": True})

@tf.function
def pick(p, x):
    def taken():
        with tf.control_dependencies([tf.constant(1)]):
            return tf.constant(2.0)
    return tf.cond(p, taken, lambda: x * 3.0)

x = tf.constant(5.0)
results = []
for p in (True, False, True, False):
    with tf.device("/device:CPU:0"):
        want = pick(tf.constant(p), x)
    before = device_counters(sys.argv[2]).launches
    with tf.device("/device:KVU:0"):
        got = pick(tf.constant(p), x)
    results.append([p, float(got.numpy()), float(want.numpy()), got.device,
                    device_counters(sys.argv[2]).launches - before])
print(json.dumps(results))
"""


def test_constant_that_only_orders_a_branch_stays(plugin, tmp_path):
    env = {"TF_CONST_HANDLING_MODE": "1"}
    for p, got, want, device, launches in _run(plugin, _CONTROL_ONLY_CONSTANT, tmp_path, env):
        assert got == want, p
        assert device.endswith("device:KVU:0")
        assert launches > 0 or p
