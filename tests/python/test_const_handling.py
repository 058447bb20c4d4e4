"""Constant handling on KVU: TF_CONST_HANDLING_MODE chooses where constants are specialized
(1: the graph pass ConstSpecializationPass; 0: the cluster compile step; 2: nowhere, and the
cluster build hands a constant's value to the ops that read it in device memory). Whatever the
mode, a function on the device computes what the CPU computes.

Each case runs in a fresh interpreter: the mode is read while graphs are optimized, and the
dumps belong to the process. Soft placement is off, so an op without a KVU kernel fails instead
of quietly running on the CPU.
"""
import json
import pathlib
import textwrap

import pytest

from conftest import (COUNTERS_PRELUDE, SIZE_SWEEP_PRELUDE, grouped_scenarios, run_python,
                      runtime_path)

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


@pytest.mark.parametrize("mode", [None, "0", "1", "2"])
def test_every_mode_computes_what_the_cpu_computes(plugin, tmp_path, mode):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    env = {"TF_DUMP_GRAPH_PREFIX": str(dumps), "TF_CONST_HANDLING_MODE": mode,
           "TF_CPU_RUNTIME_FALLBACK": "off"}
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


# Constants that ops read in device memory, in functions over a None batch: a factor and an
# addend, a MatMul's weights (also read by the MatMul of its gradient), one int32 constant that
# is both the axis of a Sum (read in host memory) and a factor (read in device memory), scalars,
# a constant also returned as it is, and bool and int64 constants. Unspecialized (mode 2), such
# a constant reached the cluster build as a tensor of no type and shape: the build failed, or
# the MatMul returned wrong values.
_CONSTANT_FUNCTIONS = """
W = np.array([[1.5, -2.0], [0.25, 3.0], [-1.0, 0.5]], np.float32)

def elementwise(x):
    return x * tf.constant([[2.0, 3.0, -4.0]]) + tf.constant([[0.5, -1.0, 2.0]])

def matmul(x):
    return tf.matmul(x, tf.constant(W))

def matmul_grad(x):
    with tf.GradientTape() as tape:
        tape.watch(x)
        y = tf.matmul(x, tf.constant(W)) * tf.constant([[2.0, -0.5]])
    return y, tape.gradient(y, x)

def shape_and_data(x):
    axis = tf.constant([-1])
    return tf.reduce_sum(x, axis=axis), tf.cast(x, tf.int32) * axis

def scalar(x):
    return x * tf.constant(2.5) - tf.constant(1.0)

def returned_and_read(x):
    c = tf.constant([[1.0, 2.0, -3.0]])
    return x * c, c, tf.identity(c) - x

def bool_and_int64(x):
    return (tf.where(tf.constant([True, False, True]), x, -x),
            tf.cast(x, tf.int64) + tf.constant([1, 2, 3], tf.int64))

def input_of_size(n):
    return (np.arange(n * 3, dtype=np.float32).reshape(n, 3) % 7) * 0.5 - 1.25

SIZES = [int(s) for s in sys.argv[3].split(",")]
TRACE = os.environ["KVUSIM_TRACE"]
"""

# Row: the device nodes ("<kernel> '<graph node>'" in the trace) that read its constants, with
# clustering on and off.
_CONSTANT_FEEDS = {
    "elementwise": ["mult_f32 'mul'", "add_f32 'add'"],
    "matmul": ["gemm 'MatMul'"],
    "matmul_grad": ["gemm 'MatMul'", "mult_f32 'mul'", "gemm 'gradient_tape/MatMul/MatMul'"],
    "shape_and_data": ["reduce_sum_fwd_f32 'Sum'", "mult_i32 'mul'"],
    "scalar": ["mult_f32 'mul'", "sub_f32 'sub'"],
    "returned_and_read": ["mult_f32 'mul'", "sub_f32 'sub'"],
    "bool_and_int64": ["where_fwd_f32 'SelectV2'", "add_i32 'add'"],
}
_FEED_SIZES = [3, 1, 5, 0, 2, 1]


@pytest.mark.parametrize("clustering", ["on", "off"])
@pytest.mark.parametrize("mode", ["0", "1", "2"])
def test_constants_read_on_the_device_equal_the_cpu(plugin, tmp_path, mode, clustering):
    env = {"TF_CONST_HANDLING_MODE": mode, "TF_CPU_RUNTIME_FALLBACK": "off",
           "KVUSIM_TRACE": str(tmp_path / "trace.txt")}
    if clustering == "off":
        env["TF_DISABLE_VORUDE"] = "1"
    script = SIZE_SWEEP_PRELUDE + "import os\n" + _CONSTANT_FUNCTIONS + grouped_scenarios({
        name: f"return sweep_sizes(tf.function({name}, input_signature=[tf.TensorSpec("
              f"[None, 3], tf.float32)]), input_of_size, SIZES, sys.argv[2], TRACE)"
        for name in _CONSTANT_FEEDS})
    out = run_python(_PRELUDE + script, plugin, runtime_path(), ",".join(map(str, _FEED_SIZES)),
                     env=dict(env, TF_CPP_MIN_LOG_LEVEL="2"), cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    failures = []
    for name, executed in _CONSTANT_FEEDS.items():
        status, result = results[name]
        if status != "ok":
            failures.append((name, result[-1500:]))
            continue
        assert sorted({c["n"] for c in result["calls"]}) == sorted(set(_FEED_SIZES)), name
        for call in result["calls"]:
            if not (call["shape"] == call["want_shape"] and 0 <= call["error"] < 1e-5
                    and call["device"].endswith("device:KVU:0")):
                failures.append((name, call))
        assert result["launches"] > 0, name
        for node in executed:
            if " api node " + node + " of recipe" not in result["trace"]:
                failures.append((name, "not executed: " + node))
    assert not failures, failures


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
