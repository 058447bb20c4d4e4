"""Sparse segment reductions, their gradients and SparseToDense on KVU against TensorFlow's CPU
kernels: eager tables through the tester; inside tf.function, with clustering on and off, the
ops with num_segments and their gradients, new ids of the same shapes, indices out of range and
an embedding-bag model trained a few steps."""
import json
import pathlib
import textwrap

import numpy as np

from conftest import run_python, runtime_path
from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_FORWARD = ("SparseSegmentSum", "SparseSegmentMean", "SparseSegmentSqrtN")
_NUM = "WithNumSegments"


def _i(values, dtype="int32"):
    return t(values, dtype)


def _data(shape, dtype="float32"):
    n = int(np.prod(shape))
    return t([((i * 5) % 11) - 4.5 for i in range(n)], dtype, shape)


def _oracle(dtype):
    return ("bfloat16", "float32") if dtype == "bfloat16" else None


def _forward(op, data, indices, ids, num=None, **kw):
    inputs = {"data": data, "indices": indices, "segment_ids": ids}
    if num is not None:
        inputs["num_segments"] = num
    return Case(kw.pop("name"), op + (_NUM if num is not None else ""), inputs, **kw)


def test_forward_reductions_equal_cpu(kvu):
    cases = []
    for op in _FORWARD:
        for dtype in ("float32", "bfloat16"):
            for shape in ([5], [5, 3], [5, 2, 3]):
                data = _data(shape, dtype)
                tag = f"{op}/{dtype}/rank{len(shape)}"
                # Segment 1 has no entry: a zero row.
                cases.append(_forward(op, data, _i([4, 0, 2, 2]), _i([0, 0, 2, 3]),
                                      name=tag, oracle=_oracle(dtype)))
                cases.append(_forward(op, data, _i([4, 0, 2]), _i([0, 2, 2]), _i(5),
                                      name=tag + "/num5", oracle=_oracle(dtype)))
            # Gradients through the tape: Sum/Mean/SqrtN Grad on the device.
            cases.append(_forward(op, _data([6, 2], dtype), _i([5, 1, 1, 3]), _i([0, 0, 1, 3]),
                                  name=f"{op}/{dtype}/grad", grad=["data"],
                                  oracle=_oracle(dtype)))
            cases.append(_forward(op, _data([6, 2], dtype), _i([5, 1, 1]), _i([0, 2, 2]),
                                  _i(4, "int64"), name=f"{op}/{dtype}/num64/grad",
                                  grad=["data"], oracle=_oracle(dtype)))
        # No entries: an empty result, or num_segments rows of zeros.
        cases.append(_forward(op, _data([4, 2]), _i([]), _i([]), name=f"{op}/no_entries",
                              launches=False))
        cases.append(_forward(op, _data([4, 2]), _i([]), _i([]), _i(3),
                              name=f"{op}/no_entries/num3"))
        cases.append(_forward(op, _data([0, 2]), _i([]), _i([]), _i(2),
                              name=f"{op}/no_data/num2"))
    # SqrtN alone takes int64 segment ids on the device.
    cases.append(_forward("SparseSegmentSqrtN", _data([4, 3]), _i([3, 1, 0]),
                          _i([0, 1, 1], "int64"), name="SqrtN/int64_ids", grad=["data"]))
    kvu.check(cases)


def test_bad_ids_and_counts_are_refused_like_the_cpu(kvu):
    data = _data([4, 2])
    rows = [  # (name, indices, ids, num_segments or None, the message of both devices)
        ("negative_id", [0, 1], [0, -1], None, "segment ids must be >= 0"),
        ("negative_id_num", [0, 1], [0, -1], _i(2), "segment ids are not increasing"),
        ("decreasing", [0, 1], [1, 0], None, "segment ids are not increasing"),
        ("id_beyond_num", [0, 1], [0, 5], _i(2), "segment ids must be < num_segments"),
        ("negative_num", [0, 1], [0, 1], _i(-1), "segment ids must be >= 0"),
        ("last_id_int32_max", [0], [2147483647], None,
         "Last segment id must be < kintmax, got 2147483647 limit 2147483647"),
        ("first_of_three_negative", [0, 1, 2], [-1, -1, 0], None,
         "Segment id -1 out of range [0, 1), possibly because 'segment_ids' input is not sorted."),
        ("num_not_scalar", [0], [0], _i([2]), "num_segments should be a scalar, not shape [1]"),
        ("ids_rank2", [0], t([[0]], "int32"), None, "segment_ids should be a vector."),
        ("sizes_differ", [0, 1], [0], None, "segment_ids and indices should have same size."),
    ]
    cases = []
    for op in _FORWARD:
        for name, indices, ids, num, message in rows:
            id_tensor = ids if isinstance(ids, dict) else _i(ids)
            cases.append(_forward(op, data, _i(indices), id_tensor, num,
                                  name=f"{op}/bad/{name}",
                                  expect_error=Raises("InvalidArgumentError", message)))
        # The CPU narrows 2^32 + 1 to 1 and answers; the device refuses to narrow.
        cases.append(_forward(op, data, _i([0]), _i([0]), _i(2**32 + 1, "int64"),
                              name=f"{op}/bad/num_beyond_int32",
                              error=Raises("InvalidArgumentError", "num_segments 4294967297",
                                           "32-bit")))
    kvu.check(cases)


def _grad_case(op, name, grad, indices, ids, dim0, index_type="int32", **kw):
    return Case(f"{op}/{name}", op, {"grad": grad, "indices": _i(indices, index_type),
                                     "segment_ids": _i(ids), "output_dim0": _i(dim0)}, **kw)


def test_raw_gradients_equal_cpu_and_refuse_bad_host_values(kvu):
    g = _data([3, 2])
    cases = []
    for op in ("SparseSegmentSumGrad", "SparseSegmentMeanGrad", "SparseSegmentSqrtNGrad"):
        for index_type in ("int32", "int64"):
            # Index 2 twice (added), rows 1 and 3 untouched.
            cases.append(_grad_case(op, f"{index_type}", g, [0, 2, 2], [0, 1, 1], 4, index_type))
        cases.append(_grad_case(op, "rank1", _data([3]), [1, 0, 1], [0, 0, 2], 2))
        cases.append(_grad_case(op, "bf16", _data([3, 2], "bfloat16"), [0, 2, 2], [0, 1, 2], 3,
                                oracle=_oracle("bfloat16")))
        for name, ids, dim0, message in (
                ("id_-1", [0, -1], 4, "Segment id -1 out of range [0, 3)."),
                ("id_beyond_grad", [0, 3], 4, "Invalid number of segments"),
                ("dim0_-1", [0, 1], -1, "Expected a non-negative size, got -1"),
                ("dim0_vector", [0, 1], [4], "output_dim0 should be a scalar.")):
            cases.append(_grad_case(op, "bad/" + name, g, [0, 1], ids, dim0,
                                    expect_error=Raises("InvalidArgumentError", message)))
    for op in ("SparseSegmentMeanGrad", "SparseSegmentSqrtNGrad"):
        # Host-memory indices: an index equal to output_dim0 is refused before any node.
        cases.append(_grad_case(op, "bad/index_dim0", g, [0, 4], [0, 1], 4,
                                expect_error=Raises("InvalidArgumentError",
                                                    "Index 4 out of range [0, 4).")))
    kvu.check(cases)


def test_fused_sum_bwd_equals_gather_then_unsorted_segment_sum(kvu):
    data = np.array(_data([3, 2])["tensor"], np.float32)
    indices, ids = [4, 0, 4, 1], [2, 0, 1, 2]
    # Row k of the result: the sum of data[ids[i]] over the i with indices[i] == k.
    expected = np.zeros([5, 2], np.float32)
    for k, s in zip(indices, ids):
        expected[k] += data[s]

    def run(data, ids, num, id_type="int32", num_type="int32"):
        attrs = {"T": data.dtype.name, "Tidx": "int32", "Tsegmentids": id_type,
                 "Tnumsegments": num_type}
        return kvu.call("eager_device_op", "KaveroSparseSegmentSumBwd",
                        [data, np.array(indices, np.int32), np.array(ids, id_type),
                         np.array(num, num_type)], attrs)

    for id_type in ("int32", "int64"):
        for num_type in ("int32", "int64"):
            got = run(data, ids, 5, id_type, num_type)
            assert got[0] == "ok", (id_type, num_type, got)
            np.testing.assert_array_equal(got[1][0], expected)
            assert got[2] > 0, "nothing launched on the device"
    # Ids and indices stay on the device: out of range, they add nothing.
    got = run(data, [2, -1, 3, 2], 5)
    assert got[0] == "ok", got
    want = np.zeros([5, 2], np.float32)
    want[4] = data[2]
    want[1] = data[2]
    np.testing.assert_array_equal(got[1][0], want)
    for name, args, fragment in (
            ("negative count", (data, ids, -1), "num_segments == -1"),
            ("count beyond int32", (data, ids, 2**32 + 3, "int32", "int64"),
             "num_segments 4294967299"),
            ("scalar data", (np.float32(1.0), ids, 5), "rank")):
        got = run(*args)
        assert got[0] == "error" and got[1] == "InvalidArgumentError", (name, got)
        assert fragment in got[2], (name, got)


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

def counts():
    c = device_counters(sys.argv[2])
    return c.nodes_executed, c.out_of_range_indices

VOCAB, DIM = 12, 4
# Row 2 has no id: the safe lookup fills it with zeros.
ids = tf.sparse.SparseTensor([[0, 0], [0, 1], [1, 0], [3, 0], [3, 1], [3, 2]],
                             tf.constant([3, 7, 3, 11, 0, 5], tf.int64), [4, 3])
labels = np.linspace(-1.0, 1.0, 4 * DIM).astype(np.float32).reshape(4, DIM)
table0 = np.arange(VOCAB * DIM, dtype=np.float32).reshape(VOCAB, DIM) / 10.0

def embed(table, how):
    if how == "safe":
        return tf.nn.safe_embedding_lookup_sparse(table, ids, None, combiner="sqrtn")
    return tf.nn.embedding_lookup_sparse(table, ids, None, combiner=how)

def train(device, how, mode):
    with tf.device(device):
        table = tf.Variable(table0)
    def step():
        with tf.device(device):
            with tf.GradientTape() as tape:
                loss = tf.reduce_sum(tf.square(embed(table, how) - labels))
            grad = tape.gradient(loss, table)
            table.assign_sub(0.1 * tf.convert_to_tensor(grad))
            return loss
    f = tf.function(step)
    if mode == "unclustered":
        os.environ["TF_DISABLE_VORUDE"] = "1"
    context.context().enable_run_metadata()
    try:
        losses = [float(f().numpy()) for _ in range(3)]
        graphs = context.context().export_run_metadata().partition_graphs
    finally:
        context.context().disable_run_metadata()
        os.environ.pop("TF_DISABLE_VORUDE", None)
    placed = sorted({(n.op, n.device.split("/")[-1]) for g in graphs for n in g.node})
    return {"losses": losses, "table": table.numpy().tolist(), "placed": placed}

# Indices in device memory out of range: zero rows and counted, never read.
def far_indices(mode):
    data = tf.constant(np.arange(8, dtype=np.float32).reshape(4, 2))
    def body(x):
        with tf.device(KVU):
            return [tf.sparse.segment_sum(x, [1, 4, -1], [0, 1, 1]),
                    tf.raw_ops.SparseSegmentSumGrad(grad=x, indices=[2, 5, -1, 0],
                                                    segment_ids=[3, 0, 1, 1], output_dim0=3)]
    f = tf.function(body)
    if mode == "unclustered":
        os.environ["TF_DISABLE_VORUDE"] = "1"
    try:
        _, r0 = counts()
        out = f(data)
        _, r1 = counts()
    finally:
        os.environ.pop("TF_DISABLE_VORUDE", None)
    return {"value": [y.numpy().tolist() for y in out], "device": [y.device for y in out],
            "counted": r1 - r0}

# Same shapes, new segment ids: the ids are built into the compiled graph, so each batch must
# get its own (a reused recipe would answer with the first batch's segments).
def fresh_ids(device, mode):
    data = tf.constant(np.arange(8, dtype=np.float32).reshape(4, 2))
    def body(x, s):
        with tf.device(device):
            return [tf.sparse.segment_mean(x, [0, 1, 2], s),
                    tf.sparse.segment_sqrt_n(x, [3, 1, 2], s)]
    f = tf.function(body)
    if mode == "unclustered":
        os.environ["TF_DISABLE_VORUDE"] = "1"
    try:
        return [[y.numpy().tolist() for y in f(data, tf.constant(s))]
                for s in ([0, 0, 1], [0, 1, 1])]
    finally:
        os.environ.pop("TF_DISABLE_VORUDE", None)

# The ops with num_segments, their gradients and SparseToDense inside one function.
def with_counts(device, mode):
    data = tf.constant(np.arange(12, dtype=np.float32).reshape(4, 3) - 5.0)
    def body(x):
        with tf.device(device):
            with tf.GradientTape() as tape:
                tape.watch(x)
                ys = [tf.sparse.segment_sum(x, [0, 2, 3], [0, 0, 2], num_segments=4),
                      tf.sparse.segment_mean(x, [3, 1, 1], [1, 1, 3], num_segments=5),
                      tf.sparse.segment_sqrt_n(x, [0, 1, 2, 3], [0, 0, 0, 2], num_segments=3)]
                loss = tf.add_n([tf.reduce_sum(y * y) for y in ys])
            # Values from the input: constant inputs alone would be folded away.
            dense = tf.raw_ops.SparseToDense(sparse_indices=[[0, 1], [2, 0]], output_shape=[3, 2],
                                             sparse_values=x[0, :2], default_value=0.25)
            return ys + [tape.gradient(loss, x), dense]
    f = tf.function(body)
    if mode == "unclustered":
        os.environ["TF_DISABLE_VORUDE"] = "1"
    context.context().enable_run_metadata()
    try:
        out = [[y.numpy().tolist(), y.device] for y in f(data)]
        graphs = context.context().export_run_metadata().partition_graphs
    finally:
        context.context().disable_run_metadata()
        os.environ.pop("TF_DISABLE_VORUDE", None)
    placed = sorted({(n.op, n.device.split("/")[-1]) for g in graphs for n in g.node})
    return {"out": out, "placed": placed}

results = {}
results["counts"] = {mode: with_counts(KVU if mode != "cpu" else CPU, mode)
                     for mode in ("cpu", "clustered", "unclustered")}
results["fresh"] = {mode: fresh_ids(KVU if mode != "cpu" else CPU, mode)
                    for mode in ("cpu", "clustered", "unclustered")}
for how in ("sum", "mean", "sqrtn", "safe"):
    row = {"cpu": train(CPU, how, "cpu")}
    for mode in ("clustered", "unclustered"):
        n0, _ = counts()
        row[mode] = train(KVU, how, mode)
        row[mode]["nodes"] = counts()[0] - n0
    results[how] = row
results["far"] = {mode: far_indices(mode) for mode in ("clustered", "unclustered")}
print(json.dumps(results))
"""


def test_tf_function_rows_and_embedding_bag_training_equal_cpu(plugin, tmp_path):
    out = run_python(textwrap.dedent(_CHILD), plugin, runtime_path(),
                     pathlib.Path(__file__).parent, cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-4000:]
    results = json.loads(out.stdout.strip().splitlines()[-1])
    bad = []
    for how in ("sum", "mean", "sqrtn", "safe"):
        cpu = results[how]["cpu"]
        for mode in ("clustered", "unclustered"):
            run = results[how][mode]
            if run["nodes"] <= 0:
                bad.append(f"{how}/{mode}: nothing ran on the device")
            np.testing.assert_allclose(run["losses"], cpu["losses"], rtol=1e-5,
                                       err_msg=f"{how}/{mode}")
            np.testing.assert_allclose(run["table"], cpu["table"], rtol=1e-5, atol=1e-6,
                                       err_msg=f"{how}/{mode}")
            on_kvu = {op for op, device in run["placed"] if "KVU" in device}
            on_cpu = {op for op, device in run["placed"] if "CPU" in device}
            # The reductions and the gradients of the combiners the device registers: op by
            # op on KVU, or inside a cluster (never on the CPU).
            want = {"sum": {"SparseSegmentSumGrad"},
                    "mean": {"SparseSegmentMeanGrad"},
                    "sqrtn": {"SparseSegmentSqrtN", "SparseSegmentSqrtNGrad"},
                    "safe": {"SparseSegmentSqrtN", "SparseSegmentSqrtNGrad"}}[how]
            if mode == "unclustered" and want - on_kvu:
                bad.append(f"{how}/{mode}: {sorted(want - on_kvu)} not on KVU: {run['placed']}")
            if mode == "clustered" and (want & on_cpu or "KaveroCluster" not in on_kvu):
                bad.append(f"{how}/{mode}: not clustered on KVU: {run['placed']}")
    cpu_counts = results["counts"]["cpu"]["out"]
    counted_ops = {"SparseSegmentSumWithNumSegments", "SparseSegmentMeanWithNumSegments",
                   "SparseSegmentSqrtNWithNumSegments", "SparseSegmentSumGrad",
                   "SparseSegmentMeanGrad", "SparseSegmentSqrtNGrad", "SparseToDense"}
    for mode in ("clustered", "unclustered"):
        got = results["counts"][mode]
        for i, ((value, device), (want, _)) in enumerate(zip(got["out"], cpu_counts)):
            np.testing.assert_allclose(value, want, rtol=3e-7, err_msg=f"counts/{mode}/{i}")
            if "KVU" not in device:
                bad.append(f"counts/{mode}: output {i} on {device}")
        on_kvu = {op for op, device in got["placed"] if "KVU" in device}
        on_cpu = {op for op, device in got["placed"] if "CPU" in device}
        if mode == "unclustered" and counted_ops - on_kvu:
            bad.append(f"counts/{mode}: {sorted(counted_ops - on_kvu)} not on KVU")
        if mode == "clustered" and (counted_ops & on_cpu or "KaveroCluster" not in on_kvu):
            bad.append(f"counts/{mode}: not clustered on KVU: {got['placed']}")
        # The CPU multiplies by 1 / sqrt(n) where the device divides: 1 ulp apart.
        np.testing.assert_allclose(results["fresh"][mode], results["fresh"]["cpu"], rtol=3e-7,
                                   err_msg=f"fresh/{mode}")
        far = results["far"][mode]
        # Sum: row 0 = data[1]; row 1 has only bad indices. Gradient: row 2 = data[3],
        # row 0 = data[1]; indices 5 and -1 add nothing.
        want = [[[2.0, 3.0], [0.0, 0.0]], [[2.0, 3.0], [0.0, 0.0], [6.0, 7.0]]]
        if far["value"] != want or not all("KVU" in d for d in far["device"]):
            bad.append(f"far/{mode}: {far}")
        if far["counted"] != 4:
            bad.append(f"far/{mode}: {far['counted']} indices counted, expected 4")
    assert not bad, "\n".join(bad)


def _s2d(name, indices, shape, values, default, dtype, index_type="int32", **kw):
    return Case(name, "SparseToDense",
                {"sparse_indices": t(indices, index_type), "output_shape": t(shape, index_type),
                 "sparse_values": t(values, dtype), "default_value": t(default, dtype)}, **kw)


def test_sparse_to_dense_equals_cpu(kvu):
    cases = []
    for dtype in ("bool", "int8", "uint8", "int16", "uint16", "int32", "uint32", "int64",
                  "float32"):
        one, two, fill = (True, False, False) if dtype == "bool" else (7, 3, 2)
        if dtype in ("int8", "int16", "int32", "int64", "float32"):
            fill = -2
        for index_type in ("int32", "int64"):
            tag = f"S2D/{dtype}/{index_type}"
            cases += [
                _s2d(tag + "/scalar_index", 2, [4], one, fill, dtype, index_type),
                _s2d(tag + "/vector", [0, 3], [5], [one, two], fill, dtype, index_type),
                _s2d(tag + "/vector_scalar_value", [1, 2], [4], one, fill, dtype, index_type),
                _s2d(tag + "/matrix", [[0, 1], [2, 0]], [3, 2], [one, two], fill, dtype,
                     index_type),
            ]
    # Each type's extremes, the unsigned ones above the signed range of their width.
    for dtype, default, value in (("uint32", 3000000000, 4294967295), ("uint16", 65535, 40000),
                                  ("uint8", 255, 200), ("int8", -128, 127),
                                  ("int16", -32768, 32767), ("int32", -2**31, 2**31 - 1)):
        cases.append(_s2d(f"S2D/{dtype}/extremes", [1, 2], [4], [value, default], default,
                          dtype))
    cases += [
        _s2d("S2D/no_indices", t([], "int32", [0, 2])["tensor"], [2, 2], [], 5.0, "float32"),
        _s2d("S2D/scalar_output", t([], "int32", [0, 0])["tensor"], [], [], 1.5, "float32"),
        _s2d("S2D/bad/values", [0, 1], [4], [1.0, 2.0, 3.0], 0.0, "float32",
             expect_error=Raises("InvalidArgumentError", "sparse_values has incorrect shape [3]")),
        _s2d("S2D/bad/default", [0, 1], [4], [1.0, 2.0], [0.0], "float32",
             expect_error=Raises("InvalidArgumentError", "default_value should be a scalar.")),
        _s2d("S2D/bad/indices_rank3", t([0], "int32", [1, 1, 1])["tensor"], [4], [1.0], 0.0,
             "float32", expect_error=Raises(
                 "InvalidArgumentError", "sparse_indices should be a scalar, vector, or matrix")),
        _s2d("S2D/bad/shape_rank2", [0], [[4]], [1.0], 0.0, "float32",
             expect_error=Raises("InvalidArgumentError", "output_shape must be rank 1")),
    ]
    kvu.check(cases)


_REGISTRATIONS = """
import json, sys
import tensorflow as tf
from tensorflow.python.framework import kernels
tf.load_library(sys.argv[1])
OPS = ["SparseSegmentSum", "SparseSegmentSumWithNumSegments", "SparseSegmentMean",
       "SparseSegmentMeanWithNumSegments", "SparseSegmentSqrtN",
       "SparseSegmentSqrtNWithNumSegments", "SparseSegmentSumGrad", "SparseSegmentMeanGrad",
       "SparseSegmentSqrtNGrad", "KaveroSparseSegmentSumBwd", "SparseToDense"]
def kvu(op):
    return [k for k in kernels.get_registered_kernels_for_op(op).kernel if k.device_type == "KVU"]
def count():
    return {op: len(kvu(op)) for op in OPS}
before = count()
tf.config.list_logical_devices()
after = count()
with tf.device("/device:KVU:0"):
    tf.sparse.segment_sum(tf.ones([2, 2]), [0, 1], [0, 0]).numpy()
host = {op: sorted({tuple(k.host_memory_arg) for k in kvu(op)}) for op in OPS}
from tensorflow.core.framework import attr_value_pb2
def bwd_shape(data_shape, num):
    types = {"T": tf.float32, "Tidx": tf.int32, "Tsegmentids": tf.int32, "Tnumsegments": tf.int32}
    attrs = {k: attr_value_pb2.AttrValue(type=v.as_datatype_enum) for k, v in types.items()}
    with tf.Graph().as_default() as g:
        data = tf.compat.v1.placeholder(tf.float32, data_shape)
        ids = tf.compat.v1.placeholder(tf.int32, [None])
        n = tf.constant(num) if num is not None else tf.compat.v1.placeholder(tf.int32, [])
        try:
            op = g.create_op("KaveroSparseSegmentSumBwd", [data, ids, ids, n], [tf.float32],
                             attrs=attrs)
        except ValueError:
            return "refused"
        return op.outputs[0].shape.as_list()
shapes = [bwd_shape(d, n) for d, n in (([10, 3, 4], 5), ([10, 3, 4], None), ([10], 5),
                                       ([], 5), ([10, 3], -1))]
print(json.dumps({"before": before, "after": after, "again": count(), "host": host,
                  "bwd_shapes": shapes}))
"""


def test_registrations_wait_for_the_device_and_put_host_inputs_in_host_memory(plugin, tmp_path):
    out = run_python(_REGISTRATIONS, plugin, cwd=tmp_path)
    assert out.returncode == 0, out.stderr[-4000:]
    got = json.loads(out.stdout.strip().splitlines()[-1])
    want = {"SparseSegmentSum": 2, "SparseSegmentSumWithNumSegments": 2, "SparseSegmentMean": 2,
            "SparseSegmentMeanWithNumSegments": 2, "SparseSegmentSqrtN": 4,
            "SparseSegmentSqrtNWithNumSegments": 2, "SparseSegmentSumGrad": 8,
            "SparseSegmentMeanGrad": 8, "SparseSegmentSqrtNGrad": 8,
            "KaveroSparseSegmentSumBwd": 8, "SparseToDense": 18}
    assert got["before"] == {op: 0 for op in want}
    assert got["after"] == want and got["again"] == want
    ids, num = "segment_ids", "num_segments"
    host = {"SparseSegmentSum": [[ids]], "SparseSegmentSumWithNumSegments": [[ids, num]],
            "SparseSegmentMean": [[ids]], "SparseSegmentMeanWithNumSegments": [[ids, num]],
            "SparseSegmentSqrtN": [[ids]], "SparseSegmentSqrtNWithNumSegments": [[ids, num]],
            "SparseSegmentSumGrad": [[ids, "output_dim0"]],
            "SparseSegmentMeanGrad": [["indices", ids, "output_dim0"]],
            "SparseSegmentSqrtNGrad": [["indices", ids, "output_dim0"]],
            "KaveroSparseSegmentSumBwd": [[num]],
            "SparseToDense": [["default_value", "output_shape"]]}
    assert got["host"] == host
    # The fused op's shape function: [num_segments] + data.shape[1:], refusals for scalar data
    # and a negative constant count.
    assert got["bwd_shapes"] == [[5, 3, 4], [None, 3, 4], [5], "refused", "refused"]
