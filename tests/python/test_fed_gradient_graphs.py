"""Graph sessions on "/device:KVU:0" whose inputs are fed (placeholders, or fed constants as
TensorFlow's gradient checker does) computing reduction gradients and the gradients of concat
and gather (IndexedSlices), empty inputs included, against the same graph on the CPU.

The sessions use the settings of TensorFlow's own kernel tests (no constant folding, no graph
optimizer; rows named "...@optimized" keep the default settings): the shape arithmetic of the
gradients stays in the graph and reaches the device's clusters, with shapes known only when the
feeds arrive. The rows run one after the other in a child process per clustering setting (on and
off), soft placement off, so a crash fails the rows instead of pytest and a row that raises fails
alone; each row builds its own graph and session, and is fed the same values as in a process of
its own. Every fetched output (IndexedSlices: values,
indices and dense shape) is compared with the CPU's, and the run's step statistics and the
stand-in's counters show the work ran on the device. The same gradients also run in tf.function
over inputs of unknown shape, called with several shapes in turn.
"""
import json
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, one_worker_each, run_python, runtime_path

_CHILD = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys, traceback
    import numpy as np
    import tensorflow as tf
    from tensorflow.core.protobuf import rewriter_config_pb2

    tf.load_library(sys.argv[1])
    RUNTIME = sys.argv[2]
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"
    v1 = tf.compat.v1
    rng = np.random.default_rng(7)


    def incremental(shape, scale=1.0, shift=0.0):
        return (np.arange(np.prod(shape)).reshape(shape) * scale + shift).astype(np.float32)


    def reduction(op, shape, axes, keepdims=False, fed="constant", values=None):
        # The gradient of op(x, axes) for x fed either through a placeholder of unknown shape
        # or as a fed constant, with its output gradient fed through a placeholder.
        x_value = incremental(shape) if values is None else values

        def build():
            if fed == "placeholder":
                x = v1.placeholder(tf.float32, None)
            elif fed == "partial":
                x = v1.placeholder(tf.float32, [None] * len(shape))
            else:
                x = tf.constant(x_value)
            y = op(x, axes, keepdims)
            y_shape = np.shape(np.sum(x_value, axis=None if axes is None else tuple(
                np.atleast_1d(axes)), keepdims=keepdims))
            dy = v1.placeholder(tf.float32, y_shape if fed == "constant" else None)
            dy_value = rng.uniform(-1, 1, y_shape).astype(np.float32)
            return [y] + tf.gradients(y, x, dy), {x: x_value, dy: dy_value}
        return build


    def forward(op, value, axes, **kwargs):
        # A reduction without a gradient (All, Any, ArgMax) of a placeholder of unknown shape.
        def build():
            x = v1.placeholder(tf.as_dtype(value.dtype), None)
            return [op(x, axes, **kwargs)], {x: value}
        return build


    def concat_gather(shapes, axis, indices, fed="constant"):
        # The gradient (IndexedSlices) of gather(concat(xs, axis), indices) for each x.
        values = [rng.uniform(-1, 1, s).astype(np.float32) for s in shapes]

        def build():
            if fed == "placeholder":
                xs = [v1.placeholder(tf.float32, [None] * len(s)) for s in shapes]
            else:
                xs = [tf.constant(v) for v in values]
            out = tf.gather(tf.concat(xs, axis), indices)
            out_shape = list(np.take(np.concatenate(values, axis), indices, axis=0).shape)
            dy = v1.placeholder(tf.float32, out_shape)
            feeds = dict(zip(xs, values))
            feeds[dy] = rng.uniform(-1, 1, out_shape).astype(np.float32)
            return [out] + tf.gradients(out, xs, dy), feeds
        return build


    def concat_dense(shapes, axis):
        # The gradient of concat for inputs of unknown shape: slices at computed offsets.
        values = [rng.uniform(-1, 1, s).astype(np.float32) for s in shapes]

        def build():
            xs = [v1.placeholder(tf.float32, None) for _ in shapes]
            out = tf.concat(xs, axis)
            dy = v1.placeholder(tf.float32, None)
            feeds = dict(zip(xs, values))
            feeds[dy] = rng.uniform(-1, 1, np.concatenate(values, axis).shape).astype(np.float32)
            return [out] + tf.gradients(out, xs, dy), feeds
        return build


    def gather(params_shape, indices, axis=0, dense=False):
        # The gradient of gather of a placeholder-fed params at placeholder-fed indices (as
        # IndexedSlices, or summed into a dense tensor).
        params = rng.uniform(-1, 1, params_shape).astype(np.float32)
        index = np.asarray(indices, np.int32)

        def build():
            p = v1.placeholder(tf.float32, None)
            i = v1.placeholder(tf.int32, None)
            out = tf.gather(p, i, axis=axis)
            out_shape = np.take(params, index, axis=axis).shape
            dy = v1.placeholder(tf.float32, None)
            feeds = {p: params, i: index,
                     dy: rng.uniform(-1, 1, out_shape).astype(np.float32)}
            grads = tf.gradients(out, p, dy)
            return [out] + ([tf.convert_to_tensor(g) for g in grads] if dense else grads), feeds
        return build


    s4 = [2, 3, 4, 2]
    ROWS = {
        # TensorFlow's testEmptyGradients: reductions of an empty [0, 3] along axis 1.
        **{f"empty_{n}": reduction(op, [0, 3], [1]) for n, op in [
            ("sum", tf.reduce_sum), ("mean", tf.reduce_mean), ("prod", tf.reduce_prod),
            ("max", tf.reduce_max), ("min", tf.reduce_min),
            ("euclidean_norm", tf.math.reduce_euclidean_norm)]},
        "empty_mean_placeholder": reduction(tf.reduce_mean, [0, 3], [1], fed="placeholder"),
        "empty_max_axis0": reduction(tf.reduce_max, [0, 3], [0], fed="partial"),
        "empty_prod_all": reduction(tf.reduce_prod, [3, 0], None, fed="placeholder"),
        "empty_sum_keepdims": reduction(tf.reduce_sum, [0, 3], [1], keepdims=True,
                                        fed="placeholder"),
        # MeanReductionTest.testGradient's axes, and the other reductions on the same input.
        **{f"mean_axes_{k}": reduction(tf.reduce_mean, s4, a) for k, a in [
            ("none", None), ("empty", []), ("0", 0), ("1", [1]), ("1_2", [1, 2]),
            ("all", [0, 1, 2, 3])]},
        "mean_axes_empty_placeholder": reduction(tf.reduce_mean, s4, [], fed="placeholder"),
        "mean_axes_1_2_keepdims": reduction(tf.reduce_mean, s4, [1, 2], keepdims=True,
                                            fed="partial"),
        "sum_axes_empty": reduction(tf.reduce_sum, s4, []),
        "sum_axes_neg": reduction(tf.reduce_sum, s4, [-1, 0], fed="placeholder"),
        "prod_axes_empty": reduction(tf.reduce_prod, s4, [], values=incremental(s4, 1 / 20)),
        "prod_axes_1_2": reduction(tf.reduce_prod, s4, [1, 2], fed="placeholder",
                                   values=incremental(s4, 1 / 20)),
        "max_axes_empty": reduction(tf.reduce_max, s4, []),
        "max_axes_1_2": reduction(tf.reduce_max, s4, [1, 2], fed="placeholder"),
        "min_axes_all": reduction(tf.reduce_min, s4, None, fed="partial"),
        "euclidean_norm_axes_empty": reduction(tf.math.reduce_euclidean_norm, s4, [],
                                               values=incremental(s4, shift=1)),
        "euclidean_norm_axes_1": reduction(tf.math.reduce_euclidean_norm, s4, [1],
                                           fed="placeholder", values=incremental(s4, shift=1)),
        # Reductions without a gradient, fed empty and not.
        "all_empty": forward(tf.reduce_all, np.zeros([0, 3], bool), [1]),
        "any_empty_all_axes": forward(tf.reduce_any, np.zeros([3, 0], bool), None),
        "all_any_values": forward(tf.reduce_any, incremental([2, 3]) % 3 == 0, [1]),
        "argmax_empty": forward(tf.argmax, np.zeros([0, 3], np.float32), 1),
        "argmax_values": forward(tf.argmax, incremental([3, 4]) % 5, 0,
                                 output_type=tf.int32),
        # concat_op_test's IndexedSlices gradients; in the first every gathered row comes from
        # the first input, so the others get empty gradients.
        "indexed_concat_dim0": concat_gather([[20, 7, 3], [10, 7, 3], [14, 7, 3]], 0,
                                             [1, 2, 0, 5]),
        "indexed_concat_dim0_spread": concat_gather([[4, 2], [3, 2], [5, 2]], 0,
                                                    [6, 0, 11, 4, 4]),
        "indexed_concat_dim0_placeholder": concat_gather([[4, 2], [3, 2]], 0, [1, 5],
                                                         fed="placeholder"),
        "indexed_concat_dim1": concat_gather([[20, 7, 3], [20, 3, 3], [20, 1, 3]], 1,
                                             [1, 2, 0, 5]),
        "indexed_concat_dim2_placeholder": concat_gather([[20, 7, 3], [20, 7, 1], [20, 7, 2]],
                                                         2, [1, 2, 0, 5], fed="placeholder"),
        "indexed_concat_empty_input": concat_gather([[0, 3], [4, 3]], 0, [3, 1]),
        "dense_concat_unknown_shapes": concat_dense([[10, 2, 3], [10, 2, 6]], 2),
        "dense_concat_empty_input": concat_dense([[2, 0], [2, 3]], 1),
        "gather_rows": gather([5, 3], [4, 0, 4]),
        "gather_no_rows": gather([5, 3], np.zeros([0], np.int32)),
        "gather_axis1": gather([3, 4, 2], [3, 1], axis=1),
        "gather_rows_dense": gather([5, 3], [4, 0, 4], dense=True),
    }


    def config():
        # TensorFlow's kernel tests: neither folding nor the graph optimizer removes the
        # gradients' shape arithmetic. A row named "...@optimized" keeps the default settings.
        c = v1.ConfigProto(allow_soft_placement=False)
        if OPTIMIZED:
            return c
        c.graph_options.optimizer_options.opt_level = -1
        rewrite = c.graph_options.rewrite_options
        rewrite.constant_folding = rewriter_config_pb2.RewriterConfig.OFF
        rewrite.pin_to_host_optimization = rewriter_config_pb2.RewriterConfig.OFF
        return c


    def flatten(fetched):
        out = []
        for value in fetched:
            if hasattr(value, "dense_shape"):  # IndexedSlicesValue
                out += [value.values, value.indices, value.dense_shape]
            else:
                out.append(value)
        return [{"dtype": np.asarray(v).dtype.name, "shape": list(np.shape(v)),
                 "values": np.asarray(v).astype(np.float64).ravel().tolist()} for v in out]


    def run(device):
        global rng
        rng = np.random.default_rng(11)  # both devices are fed the same values
        graph = tf.Graph()
        with graph.as_default(), tf.device(device):
            fetches, feeds = ROWS[ROW]()
        names = [t.op.name for f in fetches for t in (
            [f.values, f.indices] if isinstance(f, tf.IndexedSlices) else [f])]
        with v1.Session(graph=graph, config=config()) as session:
            before = device_counters(RUNTIME).launches
            metadata = v1.RunMetadata()
            fetched = session.run(
                fetches, feeds, options=v1.RunOptions(trace_level=v1.RunOptions.FULL_TRACE),
                run_metadata=metadata)
            launched = device_counters(RUNTIME).launches - before
        ran = {}
        for stats in metadata.step_stats.dev_stats:
            for node in stats.node_stats:
                op = node.timeline_label.split(" = ")[-1].split("(")[0]
                ran.setdefault(stats.device.split("/")[-1], []).append([node.node_name, op])
        return {"outputs": flatten(fetched), "names": names, "ran": ran, "launched": launched}


    # {row: ["ok", {"kvu": ..., "cpu": ...}]} or, for a row that raised, {row: ["failed", text]}.
    results = {}
    for name in json.loads(sys.argv[3]):
        ROW, OPTIMIZED = name.split("@")[0], name.endswith("@optimized")
        try:
            results[name] = ["ok", {"kvu": run(KVU), "cpu": run(CPU)}]
        except Exception:
            results[name] = ["failed", traceback.format_exc()]
    print(json.dumps(results))
    """
)

# Rows whose every KVU output is empty: the device may have nothing to launch for them.
_ALL_EMPTY = {"empty_sum", "empty_mean", "empty_prod", "empty_max", "empty_min",
              "empty_euclidean_norm", "empty_mean_placeholder", "empty_max_axis0",
              "empty_prod_all", "empty_sum_keepdims", "all_empty", "argmax_empty"}

_ROWS = sorted(_ALL_EMPTY) + [
    "mean_axes_none", "mean_axes_empty", "mean_axes_0", "mean_axes_1", "mean_axes_1_2",
    "mean_axes_all", "mean_axes_empty_placeholder", "mean_axes_1_2_keepdims", "sum_axes_empty",
    "sum_axes_neg", "prod_axes_empty", "prod_axes_1_2", "max_axes_empty", "max_axes_1_2",
    "min_axes_all", "euclidean_norm_axes_empty", "euclidean_norm_axes_1", "any_empty_all_axes",
    "all_any_values", "argmax_values", "indexed_concat_dim0", "indexed_concat_dim0_spread",
    "indexed_concat_dim0_placeholder", "indexed_concat_dim1", "indexed_concat_dim2_placeholder",
    "indexed_concat_empty_input", "dense_concat_unknown_shapes", "dense_concat_empty_input",
    "gather_rows", "gather_no_rows", "gather_axis1", "gather_rows_dense",
    "empty_max@optimized", "mean_axes_empty_placeholder@optimized",
    "indexed_concat_dim0@optimized",
]

_CLUSTERING = {"clustered": {}, "unclustered": {"TF_DISABLE_VORUDE": "1"}}


# Every row of a clustering setting, run by one child (its tests share an xdist worker).
@pytest.fixture(scope="module", params=one_worker_each("fed_gradient_rows", list(_CLUSTERING)))
def row_results(request, plugin, tmp_path_factory):
    clustering = request.param
    env = dict(_CLUSTERING[clustering], TF_CPP_MIN_LOG_LEVEL="2")
    out = run_python(_CHILD, plugin, runtime_path(), json.dumps(_ROWS), env=env,
                     cwd=tmp_path_factory.mktemp(clustering), timeout=1200)
    assert out.returncode == 0, f"rows ({clustering}) exit {out.returncode}:\n{out.stderr[-4000:]}"
    return clustering, json.loads(out.stdout.strip().splitlines()[-1])


def _assert_same(got, want, row):
    assert len(got) == len(want), row
    for k, (g, w) in enumerate(zip(got, want)):
        what = f"{row} output {k}"
        assert (g["dtype"], g["shape"]) == (w["dtype"], w["shape"]), (what, g, w)
        np.testing.assert_allclose(g["values"], w["values"], rtol=2e-6, atol=1e-6,
                                   err_msg=what)


@pytest.mark.parametrize("row", _ROWS)
def test_fed_gradient_graph_equals_the_cpu(row_results, row):
    clustering, results = row_results
    status, result = results[row]
    assert status == "ok", f"{row} ({clustering}):\n{result}"
    kvu, cpu = result["kvu"], result["cpu"]
    _assert_same(kvu["outputs"], cpu["outputs"], row)

    # Where the work ran: none of the fetched nodes on the CPU, the device's own nodes (one
    # cluster at least, or the fetched ops themselves) on KVU, and launches for real data.
    on_kvu = kvu["ran"].get("device:KVU:0", [])
    on_cpu = {name for name, _ in kvu["ran"].get("device:CPU:0", [])}
    assert not set(kvu["names"]) & on_cpu, (kvu["names"], sorted(on_cpu))
    clusters = [name for name, op in on_kvu if op == "KaveroCluster"]
    if clustering == "clustered":
        assert clusters, on_kvu
    else:
        assert not clusters, clusters
        ran_on_kvu = set(kvu["names"]) & {name for name, _ in on_kvu}
        # The optimizer may fold a fetched gradient into a constant that never runs as a node;
        # the forward op reads the feeds and always runs.
        required = set(kvu["names"]) if "@" not in row else {kvu["names"][0]}
        assert required <= ran_on_kvu, (kvu["names"], on_kvu)
    if row.split("@")[0] not in _ALL_EMPTY:
        assert kvu["launched"] > 0, kvu


# The same gradients in tf.function over inputs of unknown shape: each row is (reduction or
# "gather_concat", input shape, axes); the tape's output gradient is fed as an argument too.
_FUNCTIONS = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf

    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    RUNTIME, ROWS = sys.argv[2], json.loads(sys.argv[3])
    OPS = {"sum": tf.reduce_sum, "mean": tf.reduce_mean, "prod": tf.reduce_prod,
           "max": tf.reduce_max, "min": tf.reduce_min,
           "euclidean_norm": tf.math.reduce_euclidean_norm}


    def reduction_gradient(op, rank, axes):
        @tf.function(input_signature=[tf.TensorSpec([None] * rank), tf.TensorSpec(None)])
        def f(x, dy):
            with tf.GradientTape() as tape:
                tape.watch(x)
                y = OPS[op](x, axes)
            return [y, tape.gradient(y, x, output_gradients=dy)]
        return f


    @tf.function(input_signature=[tf.TensorSpec([None, 2])] * 3 +
                 [tf.TensorSpec([None], tf.int32), tf.TensorSpec([None, 2])])
    def gather_concat_gradient(a, b, c, indices, dy):
        with tf.GradientTape() as tape:
            tape.watch([a, b, c])
            y = tf.gather(tf.concat([a, b, c], 0), indices)
        grads = tape.gradient(y, [a, b, c], output_gradients=dy)
        return [y] + [t for g in grads for t in (g.values, g.indices, g.dense_shape)]


    def arguments(op, shape, axes, rng):
        with tf.device("/device:CPU:0"):
            if op == "gather_concat":
                parts = [tf.constant(rng.uniform(-1, 1, [n, 2]), tf.float32) for n in shape]
                indices = tf.constant(axes, tf.int32)
                dy = tf.constant(rng.uniform(-1, 1, [len(axes), 2]), tf.float32)
                return parts + [indices, dy]
            x = (np.arange(np.prod(shape)).reshape(shape) / 10 + 1).astype(np.float32)
            y_shape = np.sum(x, axis=None if axes is None else tuple(axes)).shape
            return [tf.constant(x), tf.constant(rng.uniform(-1, 1, y_shape), tf.float32)]


    def run(device, op, shape, axes):
        rng = np.random.default_rng(5)
        with tf.device(device):
            if op == "gather_concat":
                calls = [gather_concat_gradient]
            else:
                # A reduction's function is called again with a longer first dimension.
                f = reduction_gradient(op, len(shape), axes)
                calls = [f, f]
            before = device_counters(RUNTIME).launches
            outputs = []
            for k, f in enumerate(calls):
                grown = [shape[0] + 2 * k] + list(shape[1:])
                outputs += f(*arguments(op, grown, axes, rng))
            launched = device_counters(RUNTIME).launches - before
        return {"outputs": [[t.numpy().dtype.name, list(t.shape),
                             t.numpy().astype(np.float64).ravel().tolist()] for t in outputs],
                "devices": [t.device for t in outputs], "launched": launched}


    print(json.dumps([{"kvu": run("/device:KVU:0", *row), "cpu": run("/device:CPU:0", *row)}
                      for row in ROWS]))
    """
)

_FUNCTION_ROWS = [
    *[(op, [0, 3], [1]) for op in ("sum", "mean", "prod", "max", "min", "euclidean_norm")],
    ("mean", [3, 0], None), ("prod", [0, 3], [0]),
    *[(op, [2, 3, 4], axes) for op in ("mean", "prod", "max") for axes in ([], None, [1, 2])],
    ("gather_concat", [20, 10, 14], [1, 2, 0, 5]),  # the last two inputs get empty slices
    ("gather_concat", [4, 3, 5], [6, 0, 11, 4, 4]),
    ("gather_concat", [0, 3, 2], [4, 1]),
]


@pytest.mark.parametrize("clustering", list(_CLUSTERING))
def test_function_gradients_over_unknown_shapes_equal_the_cpu(plugin, tmp_path, clustering):
    env = dict(_CLUSTERING[clustering], TF_CPP_MIN_LOG_LEVEL="2")
    out = run_python(_FUNCTIONS, plugin, runtime_path(), json.dumps(_FUNCTION_ROWS), env=env,
                     cwd=tmp_path, timeout=600)
    assert out.returncode == 0, f"exit {out.returncode}:\n{out.stderr[-4000:]}"
    results = json.loads(out.stdout.strip().splitlines()[-1])
    for row, result in zip(_FUNCTION_ROWS, results):
        kvu, cpu = result["kvu"], result["cpu"]
        as_dicts = [[dict(zip(("dtype", "shape", "values"), o)) for o in r["outputs"]]
                    for r in (kvu, cpu)]
        _assert_same(*as_dicts, row)
        assert all(d.endswith("device:KVU:0") for d in kvu["devices"]), (row, kvu["devices"])
        if any(np.prod(o[1]) for o in kvu["outputs"]):
            assert kvu["launched"] > 0, (row, kvu)
