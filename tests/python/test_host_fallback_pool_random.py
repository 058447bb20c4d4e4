"""Host roads of the device's clamp, softmax-gradient, max/min-gradient, max-pool, dropout and
uniform random ops.

Each fused op sits alone in a cluster graph the way test_host_fallback.py builds them and runs
twice in fresh interpreters: forced onto the host (TF_CPU_RUNTIME_FALLBACK=force, nothing
launched on the device), and on KVU without forcing (launches counted). Both runs must equal
TensorFlow's CPU formula for the op, computed in the same child on the CPU.
"""
import numpy as np
import pytest

from conftest import (assert_bfloat16_within, expect_cpu_fallback, one_worker_each,
                      scenario_result, to_bfloat16)
from kvu_tester import Case, _close
from test_host_fallback import _CLUSTERS, _run

_FUSED = """
from tensorflow.core.framework import attr_value_pb2, function_pb2
from tensorflow.python.framework import op_def_registry

BF16 = tf.bfloat16.as_numpy_dtype

def attr_value(value):
    a = attr_value_pb2.AttrValue()
    if isinstance(value, tf.DType):
        a.type = value.as_datatype_enum
    elif isinstance(value, bool):
        a.b = value
    elif isinstance(value, int):
        a.i = value
    elif isinstance(value, float):
        a.f = value
    elif isinstance(value, str):
        a.s = value.encode()
    elif isinstance(value, list):
        a.list.i.extend(value)
    else:
        a.tensor.CopyFrom(tf.make_tensor_proto(value))
    return a

class FusedBody:
    # A cluster function holding one node "op" of `op`: its inputs are the function's arguments
    # (name, dtype) or constants of the body (name -> array); its results the op's outputs
    # `ports`, typed `dtypes`.
    def __init__(self, name, op, args, attrs, ports, dtypes, consts=None, inputs=None,
                 before=()):
        # `before`: further nodes (name, op, inputs, attrs) that `inputs` may name.
        self.function_def = f = function_pb2.FunctionDef()
        f.signature.name = name
        for arg, dtype in args:
            f.signature.input_arg.add(name=arg, type=dtype.as_datatype_enum)
        for const, value in (consts or {}).items():
            node = f.node_def.add(name=const, op="Const")
            node.attr["dtype"].type = tf.as_dtype(value.dtype).as_datatype_enum
            node.attr["value"].tensor.CopyFrom(tf.make_tensor_proto(value))
        for node_name, node_op, node_inputs, node_attrs in before:
            node = f.node_def.add(name=node_name, op=node_op)
            node.input.extend(node_inputs)
            for key, value in node_attrs.items():
                node.attr[key].CopyFrom(attr_value(value))
        node = f.node_def.add(name="op", op=op)
        consts = consts or {}
        node.input.extend([n + ":output:0" if n in consts else n
                           for n in (inputs or [a for a, _ in args])])
        for key, value in attrs.items():
            node.attr[key].CopyFrom(attr_value(value))
        outputs = op_def_registry.get(op).output_arg
        for i, (port, dtype) in enumerate(zip(ports, dtypes)):
            f.signature.output_arg.add(name="out%d" % i, type=dtype.as_datatype_enum)
            f.ret["out%d" % i] = "op:%s:0" % outputs[port].name

def run_fused(body, feeds, name="cluster"):
    # The cluster's results for `feeds` (arg -> array) and the device launches of the run.
    args = [(arg, tf.as_dtype(value.dtype)) for arg, value in feeds.items()]
    sess = session(cluster_graph(body, args, name=name))
    count = len(body.function_def.signature.output_arg)
    before = launches()
    outs = sess.run(["%s:%d" % (name, i) for i in range(count)],
                    {arg + ":0": value for arg, value in feeds.items()})
    return [np.asarray(o) for o in outs], launches() - before

def as_list(a):
    a = np.asarray(a)
    return {"dtype": str(a.dtype) if a.dtype != BF16 else "bfloat16",
            "shape": list(a.shape), "value": a.astype(np.float64).tolist()}

def on_cpu(f, *args):
    with tf.device(CPU):
        return f(*[tf.constant(a) for a in args])
"""

_CLAMP = {
    # float and int clamps, forward and backward, with values at both bounds; a bfloat16 clamp;
    # a scalar clamp keeps its shape.
    "clamp": """
        rows = []
        x_f = np.array([-3, -1, 0, 1, 2.5, 3, 0.25], np.float32)
        g_f = np.arange(1, 8, dtype=np.float32)
        x_i = np.array([-5, -2, 0, 3, 7], np.int32)
        g_i = np.array([10, 20, 30, 40, 50], np.int32)
        cases = [("float", "KaveroClampFwd", tf.float32, -1.0, 2.5, x_f, g_f),
                 ("int", "KaveroClampFwdInt", tf.int32, -2, 3, x_i, g_i),
                 ("bfloat16", "KaveroClampFwd", tf.bfloat16, -1.0, 2.5, x_f.astype(BF16),
                  g_f.astype(BF16)),
                 ("scalar", "KaveroClampFwd", tf.float32, 0.0, 1.0, np.float32(5), np.float32(4))]
        for what, op, t, lo, hi, x, g in cases:
            attrs = {"T": t, "lower_bound": lo, "upper_bound": hi}
            fwd = FusedBody("clamp_" + what, op, [("x", t)], attrs, [0], [t])
            bwd = FusedBody("clamp_bwd_" + what, op.replace("Fwd", "Bwd"), [("g", t), ("x", t)],
                            attrs, [0], [t])
            (y,), fwd_launches = run_fused(fwd, {"x": x}, name="f_" + what)
            (dx,), bwd_launches = run_fused(bwd, {"g": g, "x": x}, name="b_" + what)
            want_y = on_cpu(lambda v: tf.clip_by_value(v, tf.cast(lo, t), tf.cast(hi, t)), x)
            inside = (x >= lo) & (x <= hi)
            want_dx = np.where(inside, g, np.zeros_like(g))
            rows.append({"what": what, "y": as_list(y), "want_y": as_list(want_y.numpy()),
                         "dx": as_list(dx), "want_dx": as_list(want_dx),
                         "launches": [fwd_launches, bwd_launches]})
        return rows
    """,
}

_GRADIENTS = {
    # Softmax and log-softmax gradients over the last and a middle axis, int32 and int64 axes,
    # float and bfloat16; TensorFlow's registered gradients on the CPU are the formula.
    "softmax_grad": """
        rng = np.random.default_rng(3)
        rows = []
        for forward, op in ((tf.nn.softmax, "KaveroSoftmaxGrad"),
                            (tf.nn.log_softmax, "KaveroLogSoftmaxGrad")):
            for shape, axis, index_type, t in (([4, 7], -1, np.int32, tf.float32),
                                               ([4, 7], -1, np.int64, tf.float32),
                                               ([3, 5, 2], 1, np.int64, tf.float32),
                                               ([4, 7], -1, np.int32, tf.bfloat16)):
                # In float32: the formula's oracle is TensorFlow's registered gradient. The
                # bfloat16 rows take the same values rounded, and the test compares them with
                # the formula computed exactly from the rounded inputs.
                logits = rng.normal(size=shape).astype(np.float32)
                dzdy = rng.normal(size=shape).astype(np.float32)
                with tf.device(CPU):
                    lt = tf.constant(logits)
                    with tf.GradientTape() as tape:
                        tape.watch(lt)
                        y = forward(lt, axis=axis)
                    want = tape.gradient(y, lt, output_gradients=tf.constant(dzdy))
                feeds = {"y": y.numpy().astype(t.as_numpy_dtype),
                         "dzdy": dzdy.astype(t.as_numpy_dtype)}
                body = FusedBody("g", op, [("y", t), ("dzdy", t)],
                                 {"T": t, "axis": np.array([axis], index_type)}, [0], [t])
                (got,), used = run_fused(body, feeds, name="sg%d" % len(rows))
                rows.append({"what": [op, shape, str(np.dtype(index_type)), t.name, axis],
                             "got": as_list(got), "want": as_list(want.numpy()),
                             "y": as_list(feeds["y"]), "dzdy": as_list(feeds["dzdy"]),
                             "launches": used})
        return rows
    """,
    # Gradients of maximum and minimum for the four flag pairs, ties included; the summed forms
    # reduce the axis along which the differentiated operand was broadcast.
    "max_min_grad": """
        xs = np.array([[1, 2, 3], [3, 2, 1]], np.float32)
        ys = np.array([[3, 2, 1], [1, 2, 3]], np.float32)
        g = np.array([[10, 20, 30], [40, 50, 60]], np.float32)
        rows = []
        for forward, op in ((tf.maximum, "KaveroMaxGrad"), (tf.minimum, "KaveroMinGrad")):
            for reduce, grad_x, index_type, t in (
                    (False, False, np.int32, tf.float32), (False, True, np.int32, tf.float32),
                    (True, False, np.int64, tf.float32), (True, True, np.int32, tf.float32),
                    (True, True, np.int64, tf.bfloat16), (False, False, np.int32, tf.bfloat16)):
                # The summed operand is a row broadcast along axis 0.
                x = xs[1] if reduce and grad_x else xs
                y = ys[1] if reduce and not grad_x else ys
                with tf.device(CPU):
                    xt, yt = tf.constant(x), tf.constant(y)
                    with tf.GradientTape() as tape:
                        tape.watch([xt, yt])
                        z = forward(xt, yt)
                    want = tape.gradient(z, xt if grad_x else yt, output_gradients=tf.constant(g))
                body = FusedBody("m", op, [("g", t), ("x", t), ("y", t)],
                                 {"T": t, "Tidx": tf.as_dtype(index_type),
                                  "reduce_grad": reduce, "output_grad_x": grad_x},
                                 [0], [t], consts={"axes": np.array([0], index_type)},
                                 inputs=["g", "x", "y", "axes"])
                # Small integers: exact in bfloat16 too.
                feeds = {"g": g, "x": x, "y": y}
                (got,), used = run_fused(
                    body, {k: v.astype(t.as_numpy_dtype) for k, v in feeds.items()},
                    name="mm%d" % len(rows))
                # The op's result is its operand's shape padded to the broadcast rank.
                operand = x if grad_x else y
                want = want.numpy().reshape((1,) * (2 - operand.ndim) + operand.shape)
                rows.append({"what": [op, reduce, grad_x, t.name], "got": as_list(got),
                             "want": as_list(want.astype(t.as_numpy_dtype)), "launches": used})
        return rows
    """,
}

_RANDOM = {
    # Dropout of float and bfloat16 data: the keep mask, the scaled kept values, a second run of
    # the same seeded graph in a fresh session; the gradient, once with its x from a Cast.
    "dropout": """
        rng = np.random.default_rng(7)
        rows = []
        x = rng.uniform(0.5, 2.0, size=[64, 64]).astype(np.float32)
        # The stateful form (its seed tensor dropped) becomes a "KaveroDropout" on the host,
        # which the next rewriter of the same pass rewrites further.
        for op, t, ratio in (("KaveroDropout", tf.float32, 0.25),
                             ("KaveroDropout", tf.bfloat16, 0.1),
                             ("KaveroDropoutStateful", tf.float32, 0.25)):
            stateful = op == "KaveroDropoutStateful"
            body = FusedBody("d", op, [("x", t)],
                             {"T": t, "ratio": np.array(ratio, np.float32), "seed": 3,
                              "seed2": 4}, [0, 1], [t, tf.int8],
                             consts={"seed": np.array(9, np.int32)} if stateful else None,
                             inputs=["x", "seed"] if stateful else None)
            feeds = {"x": x.astype(t.as_numpy_dtype)}
            (y, mask), used = run_fused(body, feeds, name="d%d" % len(rows))
            (_, again), _ = run_fused(body, feeds, name="d%d_again" % len(rows))
            rows.append({"op": op, "dtype": t.name, "ratio": ratio, "x": as_list(feeds["x"]),
                         "y": as_list(y), "mask": as_list(mask), "again": as_list(again),
                         "launches": used})
        return rows
    """,
    "dropout_grad": """
        rng = np.random.default_rng(8)
        g = rng.normal(size=[32, 16]).astype(np.float32)
        mask = (rng.uniform(size=[32, 16]) < 0.7).astype(np.int8)
        rows = []
        # x straight from the argument, x from a Cast (an op without a "T"), and bfloat16.
        for what, before, x_input, g_feed, t in (
                ("argument", (), "g", g, tf.float32),
                ("cast", [("c", "Cast", ["g"], {"SrcT": tf.int32, "DstT": tf.float32})],
                 "c:y:0", np.round(g * 10).astype(np.int32), tf.float32),
                ("bfloat16", (), "g", g.astype(BF16), tf.bfloat16)):
            body = FusedBody("dg", "KaveroDropoutGrad",
                             [("g", tf.as_dtype(g_feed.dtype)), ("mask", tf.int8)],
                             {"T": t, "ratio": np.array(0.25, np.float32)}, [0],
                             [t], inputs=[x_input, "mask"], before=before)
            (got,), used = run_fused(body, {"g": g_feed, "mask": mask}, name="dg_" + what)
            with tf.device(CPU):
                want = tf.cast(g_feed, tf.float32) * tf.cast(mask, tf.float32) / 0.75
            rows.append({"what": what, "got": as_list(got), "want": as_list(want.numpy()),
                         "launches": used})
        return rows
    """,
    # The uniform ops, seeded by their attributes: range, mean, and a second run of the same
    # graph in a fresh session.
    "uniform": """
        n = 4096
        shape = np.array([n], np.int32)
        seed = np.array(11, np.int32)
        seeds = {"seed": 5, "seed2": 7, "T": tf.int32}
        cases = [
            ("KaveroRandomUniform", dict(seeds, dtype=tf.float32), 0.0, 1.0, tf.float32, []),
            ("KaveroRandomUniformWithMaxval",
             dict(seeds, dtype=tf.float32, minval=np.array(2.0, np.float32),
                  maxval=np.array(5.0, np.float32)), 2.0, 5.0, tf.float32, []),
            ("KaveroRandomUniformWithScale",
             dict(seeds, dtype=tf.float32, minval=np.array(-1.0, np.float32),
                  scale=np.array(2.0, np.float32)), -1.0, 1.0, tf.float32, []),
            ("KaveroRandomUniformInt", dict(seeds, Tout=tf.int32), 3, 9, tf.int32,
             ["low", "high"]),
        ]
        # bfloat16 draws with bounds of their own type, and with float bounds (as the bfloat16
        # conversion leaves them): the device refuses those, and the host, where "allow" then
        # runs them, gives its constants the draw's type.
        for bound_type in (BF16, np.float32):
            cases += [
                ("KaveroRandomUniformWithMaxval",
                 dict(seeds, dtype=tf.bfloat16, minval=np.array(2.0, bound_type),
                      maxval=np.array(5.0, bound_type)), 2.0, 5.0, tf.bfloat16, []),
                ("KaveroRandomUniformWithScale",
                 dict(seeds, dtype=tf.bfloat16, minval=np.array(-1.0, bound_type),
                      scale=np.array(2.0, bound_type)), -1.0, 1.0, tf.bfloat16, [])]
        rows = []
        for op, attrs, low, high, dtype, bounds in cases:
            consts = {"shape": shape, "seed": seed, "low": np.array(low, np.int32),
                      "high": np.array(high, np.int32)}
            body = FusedBody("r" + op, op, [], attrs, [0], [dtype], consts=consts,
                             inputs=["shape"] + bounds + ["seed"])
            (draws,), used = run_fused(body, {}, name="r%d" % len(rows))
            (again,), _ = run_fused(body, {}, name="r%d_again" % len(rows))
            rows.append({"op": op, "low": low, "high": high, "dtype": dtype.name,
                         "float_bounds": dtype == tf.bfloat16 and
                         attrs["minval"].dtype == np.float32,
                         "draws": as_list(draws),
                         "again": as_list(again), "launches": used})
        return rows
    """,
}

_POOL = {
    # Max pooling with 2x2 and 3x3 windows, VALID and SAME, float and bfloat16, int16 and uint8
    # indices; the gradient from the forward tensors.
    "max_pool": """
        rng = np.random.default_rng(11)
        rows = []
        for k, padding, t, index_type in ((2, "VALID", tf.float32, tf.int16),
                                          (3, "SAME", tf.float32, tf.uint8),
                                          (3, "VALID", tf.bfloat16, tf.int16),
                                          (2, "SAME", tf.bfloat16, tf.uint8)):
            x = rng.permutation(2 * 7 * 7 * 3).reshape([2, 7, 7, 3]).astype(np.float32) / 8
            x = x.astype(t.as_numpy_dtype)
            attrs = {"T": t, "ksize": [1, k, k, 1], "strides": [1, 2, 2, 1],
                     "padding": padding, "data_format": "NHWC"}
            body = FusedBody("p", "KaveroMaxPool", [("x", t)], dict(attrs, Tidx=index_type),
                             [1, 0], [t, index_type])
            (values, indices), used = run_fused(body, {"x": x}, name="p%d" % len(rows))
            with tf.device(CPU):
                xt = tf.constant(x.astype(np.float32))
                want, argmax = tf.nn.max_pool_with_argmax(xt, k, 2, padding)
                with tf.GradientTape() as tape:
                    tape.watch(xt)
                    pooled = tf.nn.max_pool2d(xt, k, 2, padding)
                g = rng.normal(size=pooled.shape).astype(np.float32).astype(t.as_numpy_dtype)
                want_grad = tape.gradient(pooled, xt, output_gradients=tf.constant(g, tf.float32))
            grad_body = FusedBody("pg", "KaveroMaxPoolGrad",
                                  [("indices", index_type), ("g", t), ("x", t), ("y", t)],
                                  dict(attrs, Tidx=index_type), [0], [t],
                                  consts={"shape": np.array(x.shape, np.int32)},
                                  inputs=["shape", "indices", "g", "x", "y"])
            (grad,), grad_used = run_fused(grad_body, {"indices": indices, "g": g, "x": x,
                                                       "y": values}, name="pg%d" % len(rows))
            rows.append({"what": [k, padding, t.name, index_type.name],
                         "values": as_list(values),
                         "want_values": as_list(want.numpy().astype(t.as_numpy_dtype)),
                         "indices": as_list(indices), "argmax": argmax.numpy().tolist(),
                         "grad": as_list(grad),
                         "want_grad": as_list(want_grad.numpy().astype(t.as_numpy_dtype)),
                         "launches": [used, grad_used]})
        return rows
    """,
    "nchw": """
        body = FusedBody("p_nchw", "KaveroMaxPool", [("x", tf.float32)],
                         {"T": tf.float32, "ksize": [1, 1, 2, 2], "strides": [1, 1, 2, 2],
                          "padding": "VALID", "data_format": "NCHW"}, [1], [tf.float32])
        try:
            run_fused(body, {"x": np.ones([1, 2, 4, 4], np.float32)}, name="nchw_pool")
        except Exception as e:
            return [type(e).__name__, str(e)]
        return None
    """,
}

_MODES = {"host": {"TF_CPU_RUNTIME_FALLBACK": "force"}, "kvu": {}}
# The tests of one mode share a worker: each fixture's child of that mode then starts once.
_MODE_PARAMS = one_worker_each("pool_random", _MODES)
_HOST = pytest.mark.xdist_group("pool_random_host")


class _ByMode(dict):
    """Every scenario's results in one mode, {mode: results}; a mode's interpreter starts when a
    test first asks for that mode. Under xdist a module fixture is set up again on each worker
    that runs one of its tests, so a worker runs only the modes of the tests it was given."""

    def __init__(self, plugin, tmp_path_factory, scenarios, helpers="", device_refuses=None):
        super().__init__()
        # Why the device run has clusters rescued on the host, if it has.
        self._device_refuses = device_refuses
        self._run_mode = lambda mode: _run(
            plugin, scenarios, tmp_path_factory.mktemp("pool_random_" + mode),
            env=_MODES[mode], helpers=_CLUSTERS + _FUSED + helpers)

    def __missing__(self, mode):
        if mode != "host" and self._device_refuses:
            expect_cpu_fallback(self._device_refuses)
        self[mode] = self._run_mode(mode)
        return self[mode]


def _assert_launches(mode, launches):
    # Forced runs launch nothing; device runs launch the op.
    if mode == "host":
        assert launches == 0
    else:
        assert launches > 0


def _assert_equal_to_cpu(got, want, ulps=4, atol=0.0):
    assert got["dtype"] == want["dtype"]
    assert got["shape"] == want["shape"]
    if got["dtype"] in ("float32", "bfloat16"):
        case = Case("cpu", "", ulps=None if got["dtype"] == "bfloat16" else ulps, atol=atol)
        ok = _close(np.array(want["value"]), np.array(got["value"]), got["dtype"], case)
        assert ok.all(), (got["value"], want["value"])
    else:
        assert got["value"] == want["value"]


@pytest.fixture(scope="module")
def clamps(plugin, tmp_path_factory):
    return _ByMode(plugin, tmp_path_factory, _CLAMP)


@pytest.mark.parametrize("mode", _MODE_PARAMS)
def test_clamp_and_its_gradient_equal_the_cpu(clamps, mode):
    for row in scenario_result(clamps[mode], "clamp"):
        _assert_equal_to_cpu(row["y"], row["want_y"])
        _assert_equal_to_cpu(row["dx"], row["want_dx"])
        for launches in row["launches"]:
            _assert_launches(mode, launches)
    scalar = scenario_result(clamps[mode], "clamp")[-1]
    assert scalar["y"]["shape"] == [] and scalar["y"]["value"] == 1.0


@pytest.fixture(scope="module")
def gradients(plugin, tmp_path_factory):
    return _ByMode(plugin, tmp_path_factory, _GRADIENTS)


def _softmax_grad_from_rounded_inputs(row):
    """The gradient in float64 from the bfloat16 inputs, with the magnitude of the terms each
    result is made of (for the bfloat16 rounding bound)."""
    op, _, _, _, axis = row["what"]
    y, g = np.array(row["y"]["value"]), np.array(row["dzdy"]["value"])
    if op == "KaveroSoftmaxGrad":
        total = np.sum(g * y, axis=axis, keepdims=True)
        return (g - total) * y, 3 * (np.abs(g) + np.abs(total)) * np.abs(y)
    total = np.sum(g, axis=axis, keepdims=True)
    return g - np.exp(y) * total, 3 * (np.abs(g) + np.exp(y) * np.abs(total))


@pytest.mark.parametrize("mode", _MODE_PARAMS)
def test_softmax_gradients_equal_the_cpu(gradients, mode):
    rows = scenario_result(gradients[mode], "softmax_grad")
    assert {(r["what"][0], r["what"][2]) for r in rows} == {
        (op, index) for op in ("KaveroSoftmaxGrad", "KaveroLogSoftmaxGrad")
        for index in ("int32", "int64")}
    for row in rows:
        _assert_launches(mode, row["launches"])
        if row["got"]["dtype"] == "float32":
            _assert_equal_to_cpu(row["got"], row["want"])
        else:
            assert row["got"]["shape"] == row["want"]["shape"]
            want, scale = _softmax_grad_from_rounded_inputs(row)
            assert_bfloat16_within(row["got"]["value"], want, scale, str(row["what"]))


@pytest.mark.parametrize("mode", _MODE_PARAMS)
def test_max_min_gradients_equal_the_cpu(gradients, mode):
    rows = scenario_result(gradients[mode], "max_min_grad")
    assert len({(op, r, x) for op, r, x, _ in (row["what"] for row in rows)}) == 8
    assert {row["what"][3] for row in rows} == {"float32", "bfloat16"}
    for row in rows:
        _assert_equal_to_cpu(row["got"], row["want"])
        _assert_launches(mode, row["launches"])


@pytest.fixture(scope="module")
def randoms(plugin, tmp_path_factory):
    return _ByMode(plugin, tmp_path_factory, _RANDOM,
                   device_refuses="the device refuses bfloat16 uniform draws with float bounds, "
                   "and the fallback runs them on the host")


def _within_three_sigma(values, mean, variance):
    values = np.asarray(values, np.float64).ravel()
    assert abs(values.mean() - mean) < 3 * np.sqrt(variance / values.size), values.mean()


@pytest.mark.parametrize("mode", _MODE_PARAMS)
def test_dropout_keeps_scales_and_masks(randoms, mode):
    rows = scenario_result(randoms[mode], "dropout")
    assert [(row["op"], row["dtype"]) for row in rows] == [
        ("KaveroDropout", "float32"), ("KaveroDropout", "bfloat16"),
        ("KaveroDropoutStateful", "float32")]
    for row in rows:
        _assert_launches(mode, row["launches"])
        assert row["mask"]["dtype"] == "int8"
        mask = np.array(row["mask"]["value"])
        assert set(np.unique(mask)) <= {0, 1}
        keep = 1.0 - row["ratio"]
        _within_three_sigma(mask, keep, keep * (1 - keep))
        x, y = np.array(row["x"]["value"]), np.array(row["y"]["value"])
        assert (y[mask == 0] == 0).all()
        scale = np.float32(1) / (np.float32(1) - np.float32(row["ratio"]))
        if row["dtype"] == "float32":
            want = {"dtype": "float32", "shape": row["y"]["shape"],
                    "value": (x * mask * scale).tolist()}
            _assert_equal_to_cpu(row["y"], want)
        else:
            # x and the ratio are bfloat16; the scale comes from the rounded ratio.
            ratio = float(to_bfloat16(row["ratio"]))
            assert_bfloat16_within(y, x * mask / (1 - ratio), 3 * np.abs(x) * mask / (1 - ratio))
        if mode == "host":
            # The seeds are the op's attributes: a second host run draws the same mask.
            assert row["again"] == row["mask"]


@pytest.mark.parametrize("mode", _MODE_PARAMS)
def test_dropout_gradient_is_the_masked_scaled_gradient(randoms, mode):
    rows = scenario_result(randoms[mode], "dropout_grad")
    assert [row["what"] for row in rows] == ["argument", "cast", "bfloat16"]
    for row in rows:
        _assert_launches(mode, row["launches"])
        if row["what"] == "bfloat16":
            # From the rounded gradient: the scale and the product are rounded once each.
            want = np.array(row["want"]["value"])
            assert row["got"]["dtype"] == "bfloat16"
            assert_bfloat16_within(row["got"]["value"], want, 2 * np.abs(want))
        else:
            _assert_equal_to_cpu(row["got"], row["want"])


@pytest.mark.parametrize("mode", _MODE_PARAMS)
def test_uniform_draws_lie_in_range_with_their_mean(randoms, mode):
    rows = scenario_result(randoms[mode], "uniform")
    assert len(rows) == 8
    for row in rows:
        if row["float_bounds"]:
            assert row["launches"] == 0  # on the host in both modes
        else:
            _assert_launches(mode, row["launches"])
        draws = np.array(row["draws"]["value"])
        low, high = row["low"], row["high"]
        assert draws.size == 4096
        assert row["draws"]["dtype"] == row["dtype"], row["op"]
        # A bfloat16 draw just below the top may round to it.
        top_ok = draws.max() <= high if row["draws"]["dtype"] == "bfloat16" else draws.max() < high
        assert draws.min() >= low and top_ok, (row["op"], draws.min(), draws.max())
        if row["op"] == "KaveroRandomUniformInt":
            assert row["draws"]["dtype"] == "int32"
            count = high - low
            _within_three_sigma(draws, low + (count - 1) / 2, (count * count - 1) / 12)
        else:
            _within_three_sigma(draws, (low + high) / 2, (high - low) ** 2 / 12)
        if mode == "host":
            assert row["again"] == row["draws"], row["op"]


@pytest.fixture(scope="module")
def pools(plugin, tmp_path_factory):
    return _ByMode(plugin, tmp_path_factory, _POOL)


def _window_relative(argmax, k, padding, shape):
    """The flat argmax positions of max_pool_with_argmax (batch not included) as positions
    inside their window: row offset * k + column offset."""
    _, h, w, c = shape
    argmax = np.asarray(argmax)
    out_h, out_w = argmax.shape[1:3]
    pad_top = max((out_h - 1) * 2 + k - h, 0) // 2 if padding == "SAME" else 0
    pad_left = max((out_w - 1) * 2 + k - w, 0) // 2 if padding == "SAME" else 0
    row, col = argmax // (w * c), (argmax // c) % w
    top = np.arange(out_h).reshape(1, -1, 1, 1) * 2 - pad_top
    left = np.arange(out_w).reshape(1, 1, -1, 1) * 2 - pad_left
    return (row - top) * k + (col - left)


@pytest.mark.parametrize("mode", _MODE_PARAMS)
def test_max_pool_values_relative_indices_and_gradient(pools, mode):
    rows = scenario_result(pools[mode], "max_pool")
    assert len(rows) == 4
    for row in rows:
        k, padding, _, index_type = row["what"]
        for launches in row["launches"]:
            _assert_launches(mode, launches)
        # Max is exact in any type.
        assert row["values"] == row["want_values"]
        assert row["indices"]["dtype"] == index_type
        want = _window_relative(row["argmax"], k, padding, [2, 7, 7, 3])
        assert row["indices"]["shape"] == list(want.shape)
        assert (np.array(row["indices"]["value"]) == want).all(), row["what"]
        _assert_equal_to_cpu(row["grad"], row["want_grad"])


@_HOST
def test_nchw_max_pool_is_refused_on_the_host(pools):
    error = scenario_result(pools["host"], "nchw")
    assert error[0] == "InternalError", error
    assert "CPUFallback supports only KaveroMaxPool with NHWC dataformat" in error[1]
    assert "nchw_pool" in error[1]
