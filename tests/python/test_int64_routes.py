"""64-bit integers on KVU against TensorFlow's CPU kernels, eager and inside tf.function with
clustering on and off, soft placement and the placer fallback off.

WIDE: values beyond the int32 range that the device must carry in 64 bits. NARROW: the ops the
device computes in a narrower type (the README's table), each at the edge of its documented
range, where it must equal the CPU, and just beyond it, where it must give what the narrower
type gives (computed here with NumPy). FAR_INDICES: int64 indices beyond int32, which the CPU
refuses and the device must treat as outside their dimension.
"""
import json
import pathlib
import textwrap

import numpy as np

from conftest import run_python, runtime_path

I32_MAX, I32_MIN = 2**31 - 1, -2**31
BIG = 2**40 + 3

# (name, function of the inputs, [(values, dtype)], node kernel the device must create or None).
# An input is (values, dtype) or (values, dtype, shape); a dtype "var:<type>" makes it a
# variable on the device running the case.
WIDE = [
    ("equal", "lambda x, y: tf.equal(x, y)",
     [([2**32 + 5, 5, -BIG, I32_MAX + 1], "int64"), ([5, 5, -BIG, I32_MIN], "int64")],
     "equal_fwd_i64"),
    ("not_equal", "lambda x, y: tf.not_equal(x, y)",
     [([2**32 + 5, 5, -BIG, I32_MAX + 1], "int64"), ([5, 5, -BIG, I32_MIN], "int64")],
     "equal_fwd_i64"),
    ("not_equal_uint64", "lambda x, y: tf.not_equal(x, y)",
     [([2**63 + 1, 2**32, 7], "uint64"), ([1, 0, 7], "uint64")], "equal_fwd_u64"),
    ("equal_broadcast", "lambda x, y: tf.equal(x, y)",
     [([[2**32], [2**33]], "int64"), ([0, 2**32, 2**33], "int64")], "equal_fwd_i64"),
    ("mul", "lambda x, y: x * y",
     [([I32_MAX, 3 * 2**20, -2**33, 2**62], "int64"), ([2, 2**20, 3, -2], "int64")],
     "mult_i64"),
    ("widened_then_mul", "lambda x, y: tf.cast(x, tf.int64) * y",
     [([I32_MAX, I32_MIN], "int32"), ([2, 3], "int64")], "mult_i64"),
    ("maximum", "lambda x, y: tf.maximum(x, y)",
     [([BIG, -BIG, 5, 2**32], "int64"), ([2**32 + 1, 7, 2**33, 0], "int64")], "max_fwd_i64"),
    ("products_compared",
     "lambda x, y: (x * y, tf.equal(x * y, 2 * (2**40 + 3)), tf.maximum(x * y, x))",
     [([BIG, 2], "int64"), ([2, BIG], "int64")], None),
    ("add_n", "lambda x, y: tf.math.add_n([x, y, x])",
     [([BIG, I32_MAX], "int64"), ([1, 1], "int64")], "add_i64"),
    ("gather_params", "lambda p, i: tf.gather(p, i)",
     [([BIG, -2**35, 2**63 - 1, -2**63], "int64"), ([3, 0, 2, 1, 0], "int32")],
     "gather_fwd_i64"),
    ("gather_axis1_int64_indices", "lambda p, i: tf.gather(p, i, axis=1)",
     [([[BIG, 1, -BIG], [2**32, -2**32, 0]], "int64"), ([2, 0], "int64")], "gather_fwd_i64"),
    ("select", "lambda c, x, y: tf.where(c, x, y)",
     [([True, False, True], "bool"), ([BIG, 1, -BIG], "int64"), ([2, 2**33, 3], "int64")],
     None),
    ("tensor_scatter_update", "lambda x, i, u: tf.tensor_scatter_nd_update(x, i, u)",
     [([BIG, 2, -BIG], "int64"), ([[1]], "int32"), ([2**35 + 1], "int64")], None),
    ("tensor_scatter_update_no_rows", "lambda x, i, u: tf.tensor_scatter_nd_update(x, i, u)",
     [([BIG, 2, -BIG], "int64"), ([], "int32", [0, 1]), ([], "int64")], None),
    ("in_top_k_int64_targets", "lambda t, p: tf.math.in_top_k(t, p, 1)",
     [([2**32 + 1, 0, 1], "int64"), ([[0.1, 0.9], [0.9, 0.1], [0.2, 0.3]], "float32")],
     "intopk"),
    ("cast_to_bool", "lambda x: tf.cast(x, tf.bool)", [([2**32, 0, -BIG, 1], "int64")],
     "equal_fwd_i64"),
    ("cast_to_int32_wraps", "lambda x: tf.cast(x, tf.int32)", [([BIG, -2**33 - 1], "int64")],
     None),
    ("cast_to_float", "lambda x: tf.cast(x, tf.float32)", [([BIG, -2**33 - 1], "int64")], None),
    ("cast_uint_to_int64", "lambda x, y: (tf.cast(x, tf.int64), tf.cast(y, tf.int64))",
     [([2**32 - 3], "uint32"), ([2**63 + 5], "uint64")], None),
    # uint32 above 2^31 (the device's int32 nodes see these bits as negative numbers).
    ("uint32_arithmetic",
     "lambda x, y: (x * y, tf.greater(x, y), tf.math.floormod(x, y), tf.truncatediv(x, y))",
     [([2**32 - 3, 2**31 + 7, 5], "uint32"), ([3, 2**31 + 1, 2**31], "uint32")], None),
    # int32 ops that the device computes exactly beyond float32's integers.
    ("neg_int32", "lambda x: -x", [([16777217, I32_MIN + 1], "int32")], "neg_fwd_i32"),
    ("diag_part_int32", "lambda x: tf.linalg.tensor_diag_part(x)",
     [([[16777217, 0], [0, I32_MAX]], "int32")], None),
]

# (name, function, inputs, result outside the exact range from NumPy, None: the CPU's)
NARROW = [
    ("add_int64_edge", "lambda x, y: x + y",
     [([I32_MAX - 1, I32_MIN + 1], "int64"), ([1, -1], "int64")], None),
    ("add_int64_beyond_wraps", "lambda x, y: x + y",
     [([I32_MAX, I32_MIN], "int64"), ([1, -1], "int64")], [[I32_MIN, I32_MAX]]),
    ("square_int64_edge", "lambda x: tf.square(x)", [([46340, -46340], "int64")], None),
    ("square_int64_beyond_wraps", "lambda x: tf.square(x)", [([46341], "int64")],
     [[int(np.int64(46341**2).astype(np.int32))]]),
    ("max_int64_edge", "lambda x: tf.reduce_max(x)", [([I32_MIN, I32_MAX, 5], "int64")], None),
    ("max_int64_beyond_wraps", "lambda x: tf.reduce_max(x)", [([2**32 + 5, 7], "int64")], [7]),
    ("top_k_int64_edge", "lambda x: tf.math.top_k(x, 2)",
     [([I32_MIN, I32_MAX, 5], "int64")], None),
    ("top_k_int64_beyond_wraps", "lambda x: tf.math.top_k(x, 1)",
     [([2**32 + 5, 7], "int64")], [[7], [1]]),
    ("prod_int32_edge", "lambda x: tf.reduce_prod(x)", [([4096, -4096, 1], "int32")], None),
    ("prod_int32_beyond_rounds", "lambda x: tf.reduce_prod(x)", [([16777217, 1], "int32")],
     [int(np.float32(16777217))]),
    ("min_int32_edge", "lambda x: tf.reduce_min(x)", [([2**24, -2**24, 2**24 - 1], "int32")],
     None),
    ("min_int32_beyond_rounds", "lambda x: tf.reduce_min(x)", [([16777217, 2**25], "int32")],
     [int(np.float32(16777217))]),
    ("segment_sum_int32_edge", "lambda x, i: tf.math.unsorted_segment_sum(x, i, 2)",
     [([2**24 - 5, 5, -2**24 + 1, -1], "int32"), ([0, 0, 1, 1], "int32")], None),
    ("segment_sum_int32_beyond_rounds", "lambda x, i: tf.math.unsorted_segment_sum(x, i, 1)",
     [([16777217, 5], "int32"), ([0, 0], "int32")],
     [[int(np.float32(16777217) + np.float32(5))]]),
    ("segment_sum_uint32_edge", "lambda x, i: tf.math.unsorted_segment_sum(x, i, 1)",
     [([2**23, 2**23], "uint32"), ([0, 0], "int32")], None),
    ("segment_sum_int16_edge", "lambda x, i: tf.math.unsorted_segment_sum(x, i, 2)",
     [([32767, 1000, -1000, -32768, -5, 5], "int16"), ([0, 0, 0, 1, 1, 1], "int32")], None),
    ("scatter_mul_int32_variable_edge",
     "lambda v, i, u: (v.scatter_mul(tf.IndexedSlices(u, i)), v.read_value())[1]",
     [([4096, -4096, 3], "var:int32"), ([0, 1], "int32"), ([4096, 4096], "int32")], None),
    ("scatter_add_int32_variable_edge",
     "lambda v, i, u: (v.scatter_add(tf.IndexedSlices(u, i)), v.read_value())[1]",
     [([2**24 - 1, -2**24 + 1], "var:int32"), ([0, 1], "int32"), ([1, -1], "int32")], None),
    ("scatter_add_int32_variable_beyond_rounds",
     "lambda v, i, u: (v.scatter_add(tf.IndexedSlices(u, i)), v.read_value())[1]",
     [([16777217, 3], "var:int32"), ([0], "int32"), ([0], "int32")],
     [[int(np.float32(16777217)), 3]]),
    ("sum_bfloat16_two_axes_edge", "lambda x: tf.reduce_sum(tf.cast(x, tf.bfloat16))",
     [([1.0] * 256, "float32", [16, 16])], None),
]

# An int64 index beyond int32 lies outside any dimension: the CPU raises, the device reads zeros
# and counts it (never a row its low 32 bits name). (name, function, inputs, result)
FAR_INDICES = [
    ("gather", "lambda p, i: tf.gather(p, i)",
     [([BIG, 7], "int64"), ([2**32, 1], "int64")], [[0, 7]]),
    ("gather_nd", "lambda p, i: tf.gather_nd(p, i)",
     [([[5, 2], [3, 4]], "int32"), ([[2**32, 0], [1, 1]], "int64")], [[0, 4]]),
    ("unravel_index", "lambda i, d: tf.unravel_index(i, d)",
     [([2**32 + 4, 4], "int64"), ([3, 3], "int64")], [[[0, 1], [0, 1]]]),
]

# Cast nodes that would cut a value of the WIDE table.
_NARROWING = {"cast_i64_to_i32", "cast_u64_to_i32", "cast_i32_to_f32"}


_CHILD = r"""
import json, os, sys
import numpy as np
import tensorflow as tf
from tensorflow.python.eager import context
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
sys.path.insert(0, sys.argv[3])
from kvu_counters import device_counters
CPU, KVU = "/device:CPU:0", "/device:KVU:0"
TRACE = os.environ["KVUSIM_TRACE"]

def counts():
    c = device_counters(sys.argv[2])
    return c.nodes_executed, c.out_of_range_indices

def trace_size():
    return os.path.getsize(TRACE) if os.path.exists(TRACE) else 0

def created(since):
    with open(TRACE, errors="replace") as f:
        f.seek(since)
        text = f.read()
    return sorted({line.split("crvNodeCreateWithId(")[1].split(")")[0]
                   for line in text.splitlines() if "crvNodeCreateWithId(" in line})

def plain(x):
    a = np.asarray(x.numpy())
    if x.dtype.is_integer:
        return a.astype(object).tolist()
    return a.tolist() if x.dtype.is_bool else a.astype(np.float64).tolist()

def outputs(out):
    return [{"dtype": x.dtype.name, "shape": x.shape.as_list(), "value": plain(x),
             "device": x.device} for x in tf.nest.flatten(out)]

def arguments(inputs, device):
    args = []
    with tf.device(device):
        for spec in inputs:
            dtype = spec[1].replace("var:", "")
            a = np.array(spec[0], dtype=dtype)
            if len(spec) > 2:
                a = a.reshape(spec[2])
            args.append(tf.Variable(a) if spec[1].startswith("var:") else tf.constant(a))
    return args

# The outputs, and for a graph the ops of its partition graphs with their devices.
def run(fn, inputs, mode):
    if mode == "eager":
        args = arguments(inputs, KVU)
        with tf.device(KVU):
            return fn(*args), []
    args = arguments(inputs, CPU if all(not s[1].startswith("var:") for s in inputs) else KVU)
    def body(*a):
        with tf.device(KVU):
            return fn(*a)
    f = tf.function(body)
    if mode == "unclustered":
        os.environ["TF_DISABLE_VORUDE"] = "1"
    context.context().enable_run_metadata()
    try:
        out = f(*args)
        graphs = context.context().export_run_metadata().partition_graphs
    finally:
        context.context().disable_run_metadata()
        os.environ.pop("TF_DISABLE_VORUDE", None)
    placed = [[n.op, n.device] for g in graphs for n in g.node
              if n.op not in ("_Arg", "_Retval", "NoOp", "_Send", "_Recv")]
    return out, placed

results = {}
for name, src, inputs in json.loads(sys.argv[4]):
    fn = eval(src)
    cpu_args = arguments(inputs, CPU)
    try:
        with tf.device(CPU):
            row = {"cpu": outputs(fn(*cpu_args))}
    except tf.errors.InvalidArgumentError:
        row = {"cpu": "InvalidArgumentError"}
    for mode in ("eager", "clustered", "unclustered"):
        (n0, r0), t0 = counts(), trace_size()
        try:
            out, placed = run(fn, inputs, mode)
            out = outputs(out)
        except Exception as e:
            out, placed = "%s: %s" % (type(e).__name__, e), []
        n1, r1 = counts()
        row[mode] = {"out": out, "nodes": n1 - n0, "out_of_range": r1 - r0,
                     "created": created(t0), "placed": placed}
    results[name] = row
print(json.dumps(results))
"""


def _run(plugin, tmp_path, cases):
    trace = tmp_path / "trace.txt"
    out = run_python(textwrap.dedent(_CHILD), plugin, runtime_path(),
                     pathlib.Path(__file__).parent,
                     json.dumps([[n, src, inputs] for n, src, inputs in cases]),
                     env={"KVUSIM_TRACE": str(trace), "TF_PLACER_FALLBACK": "0"}, cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def _problems(name, row, expected=None, node=None):
    bad = []
    cpu = row["cpu"]
    if isinstance(cpu, str) and expected is None:
        return [f"{name}: the CPU raised {cpu}"]
    for mode in ("eager", "clustered", "unclustered"):
        run = row[mode]
        if isinstance(run["out"], str):
            bad.append(f"{name}/{mode}: raised {run['out'][:400]}")
            continue
        if run["nodes"] <= 0:
            bad.append(f"{name}/{mode}: nothing ran on the device")
        # Every op of the graph ran on the device: in one cluster, or op by op.
        ops = [op for op, _ in run["placed"]]
        if mode == "clustered" and "KaveroCluster" not in ops:
            bad.append(f"{name}/{mode}: no cluster in {run['placed']}")
        if mode == "unclustered" and (not ops or "KaveroCluster" in ops):
            bad.append(f"{name}/{mode}: clustered or empty: {run['placed']}")
        off = [p for p in run["placed"] if "KVU" not in p[1]]
        if off:
            bad.append(f"{name}/{mode}: ops off the device: {off}")
        if node is not None and node not in run["created"]:
            bad.append(f"{name}/{mode}: no {node} node among {run['created']}")
        for i, k in enumerate(run["out"]):
            if "KVU" not in k["device"]:
                bad.append(f"{name}/{mode}: output {i} on {k['device']}")
            c = {"dtype": k["dtype"], "shape": k["shape"]} if isinstance(cpu, str) else cpu[i]
            want = c["value"] if expected is None else expected[i]
            if (k["dtype"], k["shape"]) != (c["dtype"], c["shape"]) or k["value"] != want:
                bad.append(f"{name}/{mode}: output {i} {k['dtype']}{k['shape']} {k['value']}, "
                           f"expected {c['dtype']}{c['shape']} {want}")
        if not isinstance(cpu, str) and len(cpu) != len(run["out"]):
            bad.append(f"{name}/{mode}: {len(run['out'])} outputs, CPU {len(cpu)}")
    return bad


def test_int64_values_beyond_int32_equal_cpu(plugin, tmp_path):
    results = _run(plugin, tmp_path, [(n, src, inputs) for n, src, inputs, _ in WIDE])
    bad = []
    for name, _, _, node in WIDE:
        row = results[name]
        bad += _problems(name, row, node=node)
        # Nothing of the values passes through a narrower type on the device.
        for mode in ("eager", "clustered", "unclustered"):
            cut = _NARROWING & set(row[mode]["created"])
            if cut and not name.startswith("cast_"):
                bad.append(f"{name}/{mode}: narrowed by {sorted(cut)}")
    assert not bad, "\n".join(bad)


def test_narrow_routes_exact_at_their_documented_edge(plugin, tmp_path):
    results = _run(plugin, tmp_path, [(n, src, inputs) for n, src, inputs, _ in NARROW])
    bad = []
    for name, _, _, expected in NARROW:
        bad += _problems(name, results[name], expected)
    assert not bad, "\n".join(bad)


def test_int64_indices_beyond_int32_read_zeros(plugin, tmp_path):
    results = _run(plugin, tmp_path, [(n, src, inputs) for n, src, inputs, _ in FAR_INDICES])
    bad = []
    for name, _, _, expected in FAR_INDICES:
        row = results[name]
        if row["cpu"] != "InvalidArgumentError":
            bad.append(f"{name}: the CPU gave {row['cpu']}")
        bad += _problems(name, row, expected)
        bad += [f"{name}/{mode}: no index counted" for mode in ("eager", "clustered", "unclustered")
                if row[mode]["out_of_range"] <= 0]
    assert not bad, "\n".join(bad)
