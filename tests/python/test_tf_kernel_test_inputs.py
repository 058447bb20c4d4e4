"""Inputs from TensorFlow's own kernel tests that the device once refused, on KVU against the
CPU in a real TensorFlow process with soft device placement off: space/batch rearrangements
with any number of block dimensions (the road of every dilated NCHW convolution), NCHW
convolutions and pools of constants only (folded on the host when a cluster compiles),
spatial-only input_sizes, an empty input padded into zeros, the empty ScatterNd, the degenerate
empty integer uniform, scalar and repeated-label einsums, and a gather from an int32 resource
variable. Each case runs eagerly and inside a tf.function, with auto-clustering on and off
(TF_DISABLE_VORUDE=1), gradients included where TensorFlow registers them; every output must
equal the CPU's in type, shape and value and live on KVU, and a case with work to do must have
launched it on the device.

The CPU runs no NCHW convolution or pool: its expectation is the NHWC result with transposes
around it. Max pooling across depth is checked as TensorFlow checks it, in its words, before the
device's own refusal.
"""
import json
import textwrap

import pytest

from conftest import (COUNTERS_PRELUDE, expect_cpu_fallback, one_worker_each, run_python,
                      runtime_path)

# Each case: name -> (make, inputs). `make(on_cpu)` is called under the device's scope and
# returns the function of the inputs (numpy arrays, handed over as arguments) giving a list of
# tensors; `on_cpu` lets a case take the CPU's NHWC road.
_CASES = textwrap.dedent(
    """
    import numpy as np
    import tensorflow as tf

    rng = np.random.default_rng(7)
    def r(*shape):
        return rng.standard_normal(shape).astype(np.float32)
    i32 = lambda v: np.asarray(v, np.int32)

    def with_grads(f):
        # f's outputs, then the gradient of their weighted sum with respect to every input.
        def run(*xs):
            xs = [tf.identity(x) for x in xs]
            with tf.GradientTape() as tape:
                tape.watch(xs)
                ys = tf.nest.flatten(f(*xs))
                loss = tf.add_n([tf.reduce_sum(y * tf.cast(tf.reshape(tf.range(tf.size(y)) % 5,
                                                                      tf.shape(y)), y.dtype))
                                 for y in ys])
            return ys + tape.gradient(loss, xs)
        return run

    def same(f):
        return lambda on_cpu: f

    to_nhwc = lambda x: tf.transpose(x, [0, 2, 3, 1])
    to_nchw = lambda x: tf.transpose(x, [0, 3, 1, 2])

    def dilated_nchw(padding, dilation):
        # tf.nn.convolution builds SpaceToBatchND/BatchToSpaceND over three block dimensions
        # around an NCHW Conv2D; the CPU's expectation is the NHWC convolution.
        def make(on_cpu):
            if on_cpu:
                return lambda x, f: [to_nchw(tf.nn.convolution(to_nhwc(x), f, padding=padding,
                                                               dilations=dilation))]
            return lambda x, f: [tf.nn.convolution(x, f, padding=padding, dilations=dilation,
                                                   data_format="NCHW")]
        return make

    def nchw_of_constants(on_cpu):
        # Conv2D, MaxPool and AvgPool of constants only: a cluster folds them on the host.
        def fn():
            x = tf.constant(np.arange(2 * 3 * 5 * 5, dtype=np.float32).reshape(2, 3, 5, 5) % 7)
            f = tf.constant(np.arange(2 * 2 * 3 * 4, dtype=np.float32).reshape(2, 2, 3, 4) % 3)
            if on_cpu:
                x = to_nhwc(x)
                outs = [tf.nn.conv2d(x, f, 1, "VALID"), tf.nn.max_pool2d(x, 2, 2, "VALID"),
                        tf.nn.avg_pool2d(x, 2, 1, "SAME")]
                return [to_nchw(y) for y in outs]
            return [tf.nn.conv2d(x, f, 1, "VALID", data_format="NCHW"),
                    tf.nn.max_pool2d(x, 2, 2, "VALID", data_format="NCHW"),
                    tf.nn.avg_pool2d(x, 2, 1, "SAME", data_format="NCHW")]
        return fn

    def int32_variable_gather(on_cpu):
        v = tf.Variable(np.arange(12, dtype=np.int32).reshape(4, 3) * 3 - 7)
        return lambda i: [tf.gather(v, i), tf.gather(v, i, axis=1)]

    def space_batch(block, pads):
        return same(with_grads(lambda x: [
            tf.raw_ops.SpaceToBatchND(input=x, block_shape=block, paddings=pads),
            tf.raw_ops.BatchToSpaceND(
                input=tf.raw_ops.SpaceToBatchND(input=x, block_shape=block, paddings=pads),
                block_shape=block, crops=pads)]))

    def einsum(equation):
        return same(with_grads(lambda *xs: [tf.raw_ops.Einsum(inputs=list(xs),
                                                               equation=equation)]))

    CASES = {
        # 1 <= M <= rank - 1 block dimensions, there and back, with gradients.
        "space_batch/rank4/m1": (space_batch([2], [[1, 1]]), [r(2, 4, 3, 2)]),
        "space_batch/rank4/m3": (space_batch([1, 2, 3], [[0, 0], [1, 1], [0, 3]]),
                                 [r(2, 3, 4, 3)]),
        "space_batch/rank2/m1": (space_batch([3], [[2, 1]]), [r(2, 6)]),
        "space_batch/rank3/m2": (space_batch([2, 2], [[0, 0], [1, 1]]), [r(2, 4, 2)]),
        "space_batch/rank5/m2": (space_batch([2, 2], [[0, 0], [0, 0]]), [r(1, 2, 4, 3, 2)]),
        "space_batch/rank5/m4": (space_batch([1, 2, 2, 1], [[0, 0], [0, 0], [1, 1], [0, 0]]),
                                 [r(1, 2, 4, 2, 3)]),
        # Dilated NCHW convolutions, forward and both gradients.
        "conv2d/nchw/dilated2/same": (lambda on_cpu: with_grads(dilated_nchw("SAME", 2)(on_cpu)),
                                      [r(2, 3, 7, 6), r(3, 3, 3, 4)]),
        "conv2d/nchw/dilated/1x2/valid": (
            lambda on_cpu: with_grads(dilated_nchw("VALID", [1, 2])(on_cpu)),
            [r(1, 2, 5, 6), r(2, 2, 2, 3)]),
        "conv2d/nchw/dilated3/valid": (lambda on_cpu: with_grads(dilated_nchw("VALID", 3)(on_cpu)),
                                       [r(1, 1, 8, 8), r(2, 2, 1, 2)]),
        # NCHW convolution and pools of constants only.
        "nchw/constants_only": (nchw_of_constants, []),
        # input_sizes with the spatial dimensions only: batch from out_backprop, depth from the
        # filter.
        "conv2d_backprop_input/spatial_sizes": (
            same(lambda f, dy: [tf.raw_ops.Conv2DBackpropInput(
                input_sizes=tf.constant([5, 4]), filter=f, out_backprop=dy,
                strides=[1, 1, 1, 1], padding="VALID")]),
            [r(2, 2, 3, 2), r(2, 4, 3, 2)]),
        "conv2d_backprop_input/spatial_sizes/strided_same": (
            same(lambda f, dy: [tf.raw_ops.Conv2DBackpropInput(
                input_sizes=tf.constant([6, 5]), filter=f, out_backprop=dy,
                strides=[1, 2, 2, 1], padding="SAME")]),
            [r(3, 3, 2, 4), r(1, 3, 3, 4)]),
        # An empty input with explicit padding: zeros only, and its gradients.
        "conv2d/empty_rows/explicit_padding": (
            same(with_grads(lambda x, f: [tf.nn.conv2d(x, f, 1, [[0, 0], [1, 1], [1, 1],
                                                                 [0, 0]])])),
            [r(1, 0, 2, 1), r(1, 1, 1, 1)]),
        "conv2d/empty_cols/explicit_padding/3x3": (
            same(lambda x, f: [tf.nn.conv2d(x, f, 1, [[0, 0], [2, 1], [1, 2], [0, 0]])]),
            [r(2, 3, 0, 2), r(2, 2, 2, 3)]),
        # Rank-1 indices into an empty output.
        "scatter_nd/empty_output/rank1_indices": (
            same(lambda i, u: [tf.raw_ops.ScatterNd(indices=i, updates=u, shape=[0])]),
            [i32(np.zeros([0])), r(0)]),
        "scatter_nd/empty_output/rank1_indices/int32": (
            same(lambda i, u: [tf.raw_ops.ScatterNd(indices=i, updates=u, shape=[0])]),
            [i32(np.zeros([0])), i32(np.zeros([0]))]),
        # Equal bounds with nothing to draw.
        "random_uniform_int/degenerate_empty": (
            same(lambda: [tf.random.uniform([0], 0, 0, dtype=tf.int32),
                          tf.random.uniform([3, 0], 5, 5, dtype=tf.int32)]), []),
        # Scalars and repeated output labels.
        "einsum/->": (einsum("->"), [np.float32(1.5)]),
        "einsum/,->": (einsum(",->"), [np.float32(1.5), np.float32(-3.0)]),
        "einsum/...->": (einsum("...->"), [np.float32(2.5)]),
        "einsum/->...": (einsum("->..."), [np.float32(2.5)]),
        "einsum/...->...": (einsum("...->..."), [np.float32(-0.5)]),
        "einsum/a,->a": (einsum("a,->a"), [r(4), np.float32(2.0)]),
        "einsum/,ab->ba": (einsum(",ab->ba"), [np.float32(-2.0), r(2, 3)]),
        "einsum/a,a->": (einsum("a,a->"), [r(3), r(3)]),
        "einsum/a->aa": (einsum("a->aa"), [r(3)]),
        "einsum/ab->aba": (einsum("ab->aba"), [r(2, 3)]),
        "einsum/ab,bc->aac": (einsum("ab,bc->aac"), [r(2, 3), r(3, 4)]),
        # A gather from an int32 resource variable.
        "resource_gather/int32": (int32_variable_gather, [i32([2, 0, 2])]),
    }

    # Cases whose every output is empty: the empty shortcut adds no node, so nothing need run.
    EMPTY_ONLY = {"scatter_nd/empty_output/rank1_indices",
                  "scatter_nd/empty_output/rank1_indices/int32",
                  "random_uniform_int/degenerate_empty"}

    # Refusals: name -> (function, inputs, KVU's (class, fragment), the CPU's ("same": as KVU;
    # None: the CPU computes it)[, roads]). A refusal that shape inference makes at tracing is
    # a ValueError in the graph road.
    REFUSALS = {
        "max_pool/depth_and_spatial": (
            lambda x: tf.nn.max_pool(x, [1, 2, 2, 2], [1, 1, 1, 2], "SAME"), [r(1, 2, 2, 4)],
            ("UnimplementedError", "exactly one of pooling across depth"), "same"),
        "max_pool/depth_stride_differs": (
            lambda x: tf.nn.max_pool(x, [1, 1, 1, 2], [1, 1, 1, 1], "SAME"), [r(1, 2, 2, 4)],
            ("UnimplementedError",
             "Depthwise max pooling requires the depth window to equal the depth stride"),
            "same"),
        "max_pool/depth_window_does_not_divide": (
            lambda x: tf.nn.max_pool(x, [1, 1, 1, 3], [1, 1, 1, 3], "SAME"), [r(1, 2, 2, 4)],
            ("UnimplementedError",
             "Depthwise max pooling requires the depth window to evenly divide the input depth"),
            "same"),
        # A valid window across depth: the CPU computes it, the device's kernel refuses it (in a
        # graph the host runs the refused node, as for any kernel the device refuses).
        "max_pool/depth_window": (
            lambda x: tf.nn.max_pool(x, [1, 1, 1, 2], [1, 1, 1, 2], "SAME"), [r(1, 2, 2, 4)],
            ("UnimplementedError", "Depthwise pooling is not implemented"), None, ["eager"]),
        "avg_pool/depth_stride_differs": (
            lambda x: tf.nn.avg_pool(x, [1, 1, 1, 2], [1, 1, 1, 1], "VALID"), [r(1, 2, 2, 4)],
            ("UnimplementedError",
             "Depthwise max pooling requires the depth window to equal the depth stride"),
            ("UnimplementedError",
             "Depthwise max pooling requires the depth window to equal the depth stride")),
        "conv2d_backprop_input/three_sizes": (
            lambda f, dy: tf.raw_ops.Conv2DBackpropInput(
                input_sizes=tf.constant([1, 5, 4]), filter=f, out_backprop=dy,
                strides=[1, 1, 1, 1], padding="VALID"), [r(2, 2, 3, 2), r(1, 4, 3, 2)],
            ("InvalidArgumentError", "Conv2DBackpropInput requires input_sizes to contain 4 "
             "values or 2 values, but got: 3"), "same"),
    }
    """
)

_BODY = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    from kvu_output_checks import output_problems
    """
) + _CASES + textwrap.dedent(
    """
    CPU, KVU = "/device:CPU:0", "/device:KVU:0"

    def counters():
        c = device_counters(sys.argv[2])
        return c.launches, c.nodes_executed

    def run(make, args, device, graph):
        with tf.device(CPU):
            inputs = [tf.constant(a) for a in args]
        try:
            with tf.device(device):
                fn = make(device == CPU)
                fn = tf.function(fn) if graph else fn
                return [t for t in fn(*inputs)], None
        except Exception as e:  # the outcome of the case
            return None, "%s: %s" % (type(e).__name__, str(e)[:800])

    def compare(make, args, graph):
        want, cpu_error = run(make, args, CPU, graph)
        before = counters()
        got, error = run(make, args, KVU, graph)
        after = counters()
        out = {"error": error, "cpu_error": cpu_error, "launches": after[0] - before[0],
               "nodes": after[1] - before[1], "problems": []}
        if error or cpu_error:
            return out
        out["problems"] = output_problems(got, [w.numpy() for w in want])
        return out

    results = {}
    for name, (make, args) in CASES.items():
        results[name] = {road: compare(make, args, road == "graph")
                         for road in ("eager", "graph")}
    refusals = {}
    for name, (fn, args, kvu_expected, cpu_expected, *roads) in REFUSALS.items():
        cpu_expected = kvu_expected if cpu_expected == "same" else cpu_expected
        for road in roads[0] if roads else ("eager", "graph"):
            before = counters()
            errors = [run(lambda on_cpu: lambda *xs: [fn(*xs)], args, d, road == "graph")[1]
                      for d in (CPU, KVU)]
            refusals[name + "/" + road] = {"errors": errors, "launches": counters()[0] - before[0],
                                           "expected": [cpu_expected, kvu_expected]}
    print(json.dumps({"cases": results, "refusals": refusals, "empty_only": sorted(EMPTY_ONLY)}))
    """
)

_MODES = {"clustering_on": {}, "clustering_off": {"TF_DISABLE_VORUDE": "1"}}


# Both roads' tests of a mode read the one child of that mode.
@pytest.fixture(scope="module", params=one_worker_each("tf_kernel_test_inputs", sorted(_MODES)))
def outcomes(request, plugin, tmp_path_factory):
    if request.param == "clustering_on":
        expect_cpu_fallback("the depth-pooling rows in a tf.function: the device's cluster build "
                            "refuses them, and the host run gives TensorFlow's own refusal")
    cwd = tmp_path_factory.mktemp(request.param)
    out = run_python(_BODY, plugin, runtime_path(), env=_MODES[request.param], cwd=cwd,
                     timeout=900)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("road", ["eager", "graph"])
def test_inputs_of_tensorflow_kernel_tests_equal_the_cpu_on_kvu(outcomes, road):
    bad = {}
    for name, result in outcomes["cases"].items():
        o = result[road]
        problems = list(o["problems"])
        if o["error"] or o["cpu_error"]:
            problems.append("KVU: %s | CPU: %s" % (o["error"], o["cpu_error"]))
        elif name not in outcomes["empty_only"] and min(o["launches"], o["nodes"]) <= 0:
            problems.append("nothing ran on the device (launches %d, nodes %d)"
                            % (o["launches"], o["nodes"]))
        if problems:
            bad[name] = problems
    assert not bad, json.dumps(bad, indent=1)


def test_depth_pooling_and_input_sizes_are_refused_in_tensorflow_words(outcomes):
    bad = {}
    for name, row in outcomes["refusals"].items():
        for device, expected, error in zip(("CPU", "KVU"), row["expected"], row["errors"]):
            if expected is None:
                if error is not None:
                    bad[f"{name}/{device}"] = f"expected to run, got {error}"
                continue
            cls, fragment = expected
            if name.endswith("/graph") and name.startswith("conv2d_backprop_input/"):
                cls = "ValueError"  # TensorFlow's shape function refuses it when tracing
            if error is None or not error.startswith(cls + ":") or fragment not in error:
                bad[f"{name}/{device}"] = f"expected {cls}: {fragment!r}, got {error}"
        # A refusal adds no node: nothing launches, on either device.
        if row["launches"] != 0:
            bad[f"{name}/launches"] = row["launches"]
    assert not bad, json.dumps(bad, indent=1)
