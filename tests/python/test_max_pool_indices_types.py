"""The device's "KaveroMaxPool"/"KaveroMaxPoolGrad" pairs after the mixed-precision passes: the
index type follows the data type (float with uint8, bfloat16 with int16), every index edge's two
ends agree, also when one graph holds both kinds of pair and when the indices are fetched, and
the pooled values and gradients equal TensorFlow's MaxPool and MaxPoolGrad on the CPU.

Each graph runs in a fresh interpreter with soft placement off, clustered and op by op.
"""
import json
import re
import pathlib
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, plugin_path, run_python, runtime_path

_BODY = """
import json, os, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
sys.path.insert(0, sys.argv[3])
import kvu_functions as kf
from tensorflow.core.framework import attr_value_pb2, graph_pb2
A = attr_value_pb2.AttrValue
KSIZE = A(list=A.ListValue(i=[1, 2, 2, 1]))
X = np.array([[3, 1, 0, 2], [4, -1, 5, 7], [-2, 6, 1, 0], [8, 2, 3, 9]], np.float32)
X = X.reshape([1, 4, 4, 1])

def pair(g, prefix, dtype, tidx):
    t = A(type=dtype.as_datatype_enum)
    common = dict(T=t, Tidx=A(type=tidx.as_datatype_enum), ksize=KSIZE, strides=KSIZE,
                  padding=A(s=b"VALID"))
    kf.graph_node(g, prefix + "x", "Const", dtype=t,
                  value=A(tensor=tf.make_tensor_proto(tf.constant(X, dtype))))
    kf.graph_node(g, prefix + "dy", "Const", dtype=t,
                  value=A(tensor=tf.make_tensor_proto(tf.constant([[[[1.], [2.]], [[3.], [4.]]]],
                                                                   dtype))))
    kf.graph_node(g, prefix + "shape", "Const", dtype=A(type=tf.int32.as_datatype_enum),
                  value=A(tensor=tf.make_tensor_proto([1, 4, 4, 1], tf.int32)))
    kf.graph_node(g, prefix + "pool", "KaveroMaxPool", [prefix + "x"], **common)
    kf.graph_node(g, prefix + "grad", "KaveroMaxPoolGrad",
                  [prefix + "shape", prefix + "pool:0", prefix + "dy", prefix + "x",
                   prefix + "pool:1"], **common)
    return [prefix + "pool:1", prefix + "grad:0", prefix + "pool:0"]

PAIRS = {"float_int16": (tf.float32, tf.int16), "bf16_uint8": (tf.bfloat16, tf.uint8)}
g = graph_pb2.GraphDef()
fetches = []
for prefix in sys.argv[4].split(","):
    fetches += pair(g, prefix + "_", *PAIRS[prefix])

def run():
    return [[np.asarray(v).astype(np.float32).tolist(), v.dtype.name]
            for v in kf.run_graph(g, fetches, grappler=False)]

def outcome(fn):
    try:
        return ["ok", fn()]
    except Exception as e:
        return ["error", type(e).__name__, str(e)]

if sys.argv[5] == "off":
    with kf.clustering_off():
        got = outcome(run)
else:
    got = outcome(run)
with tf.device("/device:CPU:0"):
    y = tf.nn.max_pool2d(X, 2, 2, "VALID")
    want_grad = tf.raw_ops.MaxPoolGrad(orig_input=X, orig_output=y,
                                       grad=[[[[1.], [2.]], [[3.], [4.]]]], ksize=[1, 2, 2, 1],
                                       strides=[1, 2, 2, 1], padding="VALID")
print(json.dumps({"got": got, "values": y.numpy().tolist(), "grad": want_grad.numpy().tolist()}))
"""


_KERNEL_TYPE = {"float": "f32", "bf16": "bf16"}


@pytest.mark.parametrize("clustering", ["on", "off"])
@pytest.mark.parametrize("pairs", ["float_int16", "bf16_uint8", "float_int16,bf16_uint8"],
                         ids=["float", "bfloat16", "both"])
def test_index_types_follow_the_data_and_results_equal_the_cpu(tmp_path, pairs, clustering):
    dumps = tmp_path / "dumps"
    trace = tmp_path / "trace.txt"
    out = run_python(COUNTERS_PRELUDE + textwrap.dedent(_BODY), plugin_path(), runtime_path(),
                     pathlib.Path(__file__).parent, pairs, clustering,
                     env={"TF_DUMP_GRAPH_PREFIX": str(dumps),
                          "TF_DUMP_GRAPH_FILTER": "FixKaveroMaxPoolIndicesDtypePass",
                          "KVUSIM_TRACE": str(trace)},
                     cwd=tmp_path, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["got"][0] == "ok", result["got"]
    fetched = result["got"][1]
    for k, prefix in enumerate(pairs.split(",")):
        (values, values_type), (grad, _), (indices, indices_type) = fetched[3 * k:3 * k + 3]
        np.testing.assert_array_equal(values, result["values"], err_msg=prefix)
        np.testing.assert_array_equal(grad, result["grad"], err_msg=prefix)
        # The fetch gets the type the graph declared, and each index names the window position
        # of its maximum.
        assert indices_type == prefix.split("_")[1], (prefix, indices_type)
        window_max = np.asarray(values).ravel()
        x = np.array([[3, 1, 0, 2], [4, -1, 5, 7], [-2, 6, 1, 0], [8, 2, 3, 9]], np.float32)
        for n, position in enumerate(np.asarray(indices).ravel().astype(int)):
            row, col = 2 * (n // 2) + position // 2, 2 * (n % 2) + position % 2
            assert x[row, col] == window_max[n], (prefix, n, position)
    _assert_index_edges_agree(dumps)
    # Both ops of each pair ran on the device, in the pair's data type.
    kernels = set(re.findall(r" node (\S+) '", trace.read_text()))
    want = {f"maxpool_2d_{way}_{_KERNEL_TYPE[p.split('_')[0]]}" for p in pairs.split(",")
            for way in ("fwd", "bwd")}
    assert {k for k in kernels if k.startswith("maxpool_2d_")} == want, sorted(kernels)


def _assert_index_edges_agree(dumps):
    from google.protobuf import text_format
    import tensorflow as tf

    paths = sorted(dumps.glob("*FixKaveroMaxPoolIndicesDtypePass*.pbtxt"))
    assert paths
    paired = {tf.float32.as_datatype_enum: tf.uint8.as_datatype_enum,
              tf.bfloat16.as_datatype_enum: tf.int16.as_datatype_enum}
    grads = 0
    for path in paths:
        g = text_format.Parse(path.read_text(), tf.compat.v1.GraphDef())
        nodes = {n.name: n for n in g.node}
        for n in g.node:
            if n.op not in ("KaveroMaxPool", "KaveroMaxPoolGrad"):
                continue
            assert paired[n.attr["T"].type] == n.attr["Tidx"].type, n
            if n.op == "KaveroMaxPoolGrad":
                grads += 1
                producer = nodes[n.input[1].split(":")[0]]
                assert producer.op == "KaveroMaxPool", producer
                assert producer.attr["Tidx"].type == n.attr["Tidx"].type, (producer, n)
    assert grads > 0


# A window of more than 256 positions: its positions do not fit uint8, so a float pool keeps
# int16 indices (the stand-in refuses a window its indices cannot number).
_LARGE_WINDOW = COUNTERS_PRELUDE + """
import json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
rng = np.random.default_rng(7)
x = rng.permutation(2 * 20 * 21 * 2).reshape(2, 20, 21, 2).astype(np.float32)

@tf.function
def pool_and_grad(x):
    with tf.GradientTape() as tape:
        tape.watch(x)
        y = tf.nn.max_pool2d(x, 17, 3, "VALID")
        loss = tf.reduce_sum(y * y * 0.5)  # distinct values: each window has one maximum
    return y, tape.gradient(loss, x)

before = device_counters(sys.argv[2]).launches
with tf.device("/device:KVU:0"):
    got = [t.numpy() for t in pool_and_grad(tf.constant(x))]
launches = device_counters(sys.argv[2]).launches - before
with tf.device("/device:CPU:0"):
    want = [t.numpy() for t in pool_and_grad(tf.constant(x))]
print(json.dumps({"launches": launches,
                  "equal": [bool(np.array_equal(g, w)) for g, w in zip(got, want)]}))
"""


@pytest.mark.parametrize("clustering", ["on", "off"])
def test_a_float_window_of_more_than_256_positions_runs_on_the_device(tmp_path, clustering):
    env = {"TF_CPU_RUNTIME_FALLBACK": "off"}
    if clustering == "off":
        env["TF_DISABLE_VORUDE"] = "1"
    out = run_python(_LARGE_WINDOW, plugin_path(), runtime_path(), env=env, cwd=tmp_path,
                     timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    result = json.loads(out.stdout.strip().splitlines()[-1])
    assert result["equal"] == [True, True]
    assert result["launches"] >= 1
