"""Unary, activation, division-family and special-function kernels: KVU against CPU.

Every case runs the same op on "/device:KVU:0" and on the CPU in one process and compares the
results (exactly for integers and booleans, within a few ulps for float32, within bfloat16's
precision for bfloat16). Soft placement is off, so an op without a KVU kernel fails instead of
quietly running on the CPU. Each test runs one interpreter for all of its cases and reports
every mismatch at once.
"""
import json
import os
import subprocess
import sys
import textwrap

import pytest

_PRELUDE = r'''
import json, sys, math
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
KVU, CPU = "/device:KVU:0", "/device:CPU:0"
failures = []

def as_np(t):
    t = tf.convert_to_tensor(t)
    if t.dtype == tf.bfloat16:
        t = tf.cast(t, tf.float32)
    return t.numpy()

def tol(dtype, rtol, atol):
    if dtype == tf.bfloat16:
        return 2e-2, 2e-2
    return rtol, atol

HOST_FALLBACK = "cannot run on the host because of unsupported rank"

def run_on(dev, fn, args):
    with tf.device(dev):
        tensors = [tf.constant(a, dtype=d) for a, d in args]
        return fn(*tensors)

def cpu_oracle(fn, args):
    """The CPU result; where the CPU has no bfloat16 kernel, float32 rounded to bfloat16."""
    try:
        return run_on(CPU, fn, args)
    except (tf.errors.NotFoundError, tf.errors.InvalidArgumentError):
        if not any(d == tf.bfloat16 for _, d in args):
            raise
        wide = [(a, tf.float32 if d == tf.bfloat16 else d) for a, d in args]
        with tf.device(CPU):
            return tf.cast(run_on(CPU, fn, wide), tf.bfloat16)

def compare(label, fn, args, rtol=2e-6, atol=1e-6):
    """fn(*args) on both devices; args are (array, dtype) pairs."""
    try:
        try:
            got = run_on(KVU, fn, args)
        except tf.errors.UnimplementedError as e:
            # Ops outside the high-rank list hand inputs above rank 5 to the host executor,
            # which this build does not have: that refusal is the expected outcome.
            if HOST_FALLBACK in str(e) and max(np.ndim(a) for a, _ in args) > 5:
                return
            raise
        if not got.device.endswith("device:KVU:0"):
            failures.append([label, "ran on " + got.device])
            return
        want = cpu_oracle(fn, args)
        if want.dtype != got.dtype or want.shape != got.shape:
            failures.append([label, "dtype/shape", str(want.dtype), str(got.dtype),
                             str(want.shape), str(got.shape)])
            return
        w, g = as_np(want), as_np(got)
        if w.dtype.kind in "biu":
            ok = np.array_equal(w, g)
        else:
            r, a = tol(want.dtype, rtol, atol)
            ok = np.allclose(g, w, rtol=r, atol=a, equal_nan=True)
        if not ok:
            failures.append([label, w.ravel()[:12].tolist(), g.ravel()[:12].tolist()])
    except Exception as e:  # a missing kernel or a failed build is a mismatch too
        failures.append([label, type(e).__name__, str(e)[:400]])

def expect_error(label, fn, args, text):
    try:
        with tf.device(KVU):
            r = fn(*[tf.constant(a, dtype=d) for a, d in args])
            r.numpy()
        failures.append([label, "no error"])
    except Exception as e:
        if text not in str(e):
            failures.append([label, "message", str(e)[:400]])

SPECIAL = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 1.0, -1.0, 3.5e38, -2.5], np.float32)
HALVES = np.array([-2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.5, -3.5, 0.49999997, 2.4, -2.6],
                  np.float32)
rng = np.random.RandomState(7)
'''


def _run(plugin, body, env=None):
    script = _PRELUDE + textwrap.dedent(body) + "\nprint(json.dumps(failures))\n"
    env = dict({k: v for k, v in os.environ.items()
                if not k.startswith(("TF_KAVERO_", "KVUSIM_"))}, **(env or {}))
    done = subprocess.run([sys.executable, "-c", script, str(plugin)], capture_output=True,
                          text=True, env=env, timeout=900, check=False)
    assert done.returncode == 0, done.stderr[-6000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def kvu(plugin):
    out = _run(plugin, 'failures.append(len(tf.config.list_physical_devices("KVU")))')
    if out[0] == 0:
        pytest.skip("no KVU device in this build")
    return plugin


def test_unary_table(kvu):
    failures = _run(kvu, r'''
    def vals(lo, hi, shape):
        return rng.uniform(lo, hi, size=shape).astype(np.float32)

    # op, function, domain, types (float32 always first)
    F, BF = tf.float32, tf.bfloat16
    table = [
        ("Abs", tf.abs, (-5, 5), [F, BF]),
        ("Acos", tf.math.acos, (-1, 1), [F]),
        ("Acosh", tf.math.acosh, (1, 6), [F]),
        ("Asin", tf.math.asin, (-1, 1), [F]),
        ("Asinh", tf.math.asinh, (-5, 5), [F]),
        ("Atan", tf.math.atan, (-5, 5), [F]),
        ("Atanh", tf.math.atanh, (-0.99, 0.99), [F]),
        ("Ceil", tf.math.ceil, (-5, 5), [F, BF]),
        ("Cos", tf.math.cos, (-5, 5), [F, BF]),
        ("Cosh", tf.math.cosh, (-5, 5), [F, BF]),
        ("Erf", tf.math.erf, (-3, 3), [F, BF]),
        ("Exp", tf.math.exp, (-5, 5), [F, BF]),
        ("Expm1", tf.math.expm1, (-2, 2), [F, BF]),
        ("Floor", tf.math.floor, (-5, 5), [F, BF]),
        ("Inv", lambda x: tf.raw_ops.Inv(x=x), (0.5, 4), [F, BF]),
        ("Log", tf.math.log, (0.1, 9), [F, BF]),
        ("Log1p", tf.math.log1p, (-0.9, 9), [F, BF]),
        ("Neg", tf.math.negative, (-5, 5), [F, BF]),
        ("Reciprocal", tf.math.reciprocal, (0.5, 4), [F, BF]),
        ("Rsqrt", tf.math.rsqrt, (0.1, 9), [F, BF]),
        ("Sigmoid", tf.math.sigmoid, (-8, 8), [F, BF]),
        ("Sign", tf.math.sign, (-5, 5), [F, BF]),
        ("Sin", tf.math.sin, (-5, 5), [F, BF]),
        ("Sinh", tf.math.sinh, (-5, 5), [F]),
        ("Softplus", tf.math.softplus, (-30, 30), [F, BF]),
        ("Softsign", tf.math.softsign, (-5, 5), [F, BF]),
        ("Sqrt", tf.math.sqrt, (0, 9), [F, BF]),
        ("Square", tf.math.square, (-5, 5), [F, BF]),
        ("Tan", tf.math.tan, (-1.4, 1.4), [F]),
        ("Tanh", tf.math.tanh, (-5, 5), [F, BF]),
        ("Relu", tf.nn.relu, (-5, 5), [F, BF]),
        ("Relu6", tf.nn.relu6, (-3, 9), [F, BF]),
        ("Elu", tf.nn.elu, (-5, 5), [F, BF]),
        ("Selu", tf.nn.selu, (-5, 5), [F, BF]),
        ("LeakyRelu", tf.nn.leaky_relu, (-5, 5), [F, BF]),
    ]
    for name, fn, (lo, hi), types in table:
        for shape in [(2, 3), (2, 1, 3, 2, 2, 3), (), (0, 3)]:
            x = vals(lo, hi, shape)
            for t in types:
                compare("%s %s %s" % (name, t.name, shape), fn, [(x, t)], rtol=4e-6, atol=2e-6)

    # Rounding at halves: Round and Rint go to the even neighbour.
    for t in [F, BF]:
        compare("Round halves " + t.name, tf.math.round, [(HALVES, t)])
        compare("Rint halves " + t.name, tf.math.rint, [(HALVES, t)])
        compare("Rint rank 6 " + t.name, tf.math.rint,
                [(np.tile(HALVES[:6], 12).reshape(2, 1, 3, 2, 2, 3), t)])
    # Predicates on the special values (boolean results compared exactly).
    for t in [F, BF]:
        for name, fn in [("IsInf", tf.math.is_inf), ("IsNan", tf.math.is_nan),
                         ("IsFinite", tf.math.is_finite)]:
            compare("%s %s" % (name, t.name), fn, [(SPECIAL, t)])
            compare("%s %s rank 6" % (name, t.name), fn,
                    [(np.resize(SPECIAL, (2, 1, 3, 2, 2, 3)), t)])
            compare("%s %s empty" % (name, t.name), fn, [(np.zeros((0, 2), np.float32), t)])
    # Activations and unary functions pass the special values through as the CPU does.
    for name, fn in [("Relu", tf.nn.relu), ("Abs", tf.abs), ("Sign", tf.math.sign),
                     ("Neg", tf.math.negative), ("Elu", tf.nn.elu), ("Exp", tf.math.exp),
                     ("Floor", tf.math.floor), ("Round", tf.math.round)]:
        compare(name + " specials", fn, [(SPECIAL, F)])

    # Integer kernels are exact, including the wrapping ends of the range.
    i32 = np.array([0, 1, -1, 7, -7, 46340, -46341, 2**31 - 1, -2**31], np.int32)
    compare("Abs int32", tf.abs, [(i32, tf.int32)])
    compare("Neg int32", tf.math.negative, [(i32, tf.int32)])
    compare("Square int32", tf.math.square, [(i32[:7], tf.int32)])
    compare("Square int8", tf.math.square, [(np.array([0, 3, -11, 11], np.int8), tf.int8)])
    compare("Square int16", tf.math.square, [(np.array([0, 3, -181, 181], np.int16), tf.int16)])
    compare("Square int64 in int32 range", tf.math.square,
            [(np.array([0, 3, -46340, 46340], np.int64), tf.int64)])
    for t, v in [(tf.int8, [0, 5, -128, 127]), (tf.uint8, [0, 5, 255]),
                 (tf.int16, [0, -300, 32767]), (tf.uint16, [0, 65535, 3]),
                 (tf.int32, [0, -1, 2**31 - 1]), (tf.uint32, [0, 2**32 - 1, 12])]:
        compare("Invert " + t.name, tf.bitwise.invert, [(np.array(v), t)])
    compare("LogicalNot", tf.math.logical_not, [(np.array([True, False, True]), tf.bool)])
    ''')
    assert failures == []


def test_activation_gradients(kvu):
    failures = _run(kvu, r'''
    def grad_case(label, fn, x, soft=False):
        tf.config.set_soft_device_placement(soft)
        try:
            dy = rng.uniform(-2, 2, size=x.shape).astype(np.float32)
            res = {}
            for dev in (CPU, KVU):
                with tf.device(dev):
                    xt = tf.constant(x)
                    dyt = tf.constant(dy)
                    with tf.GradientTape() as tape:
                        tape.watch(xt)
                        y = fn(xt)
                    g = tape.gradient(y, xt, output_gradients=dyt)
                res[dev] = (y.numpy(), g.numpy(), g.device)
            if not soft and not res[KVU][2].endswith("device:KVU:0"):
                failures.append([label, "gradient ran on " + res[KVU][2]])
            for k, what in [(0, "value"), (1, "gradient")]:
                if not np.allclose(res[KVU][k], res[CPU][k], rtol=1e-5, atol=1e-6,
                                   equal_nan=True):
                    failures.append([label, what, res[CPU][k].ravel()[:8].tolist(),
                                     res[KVU][k].ravel()[:8].tolist()])
        except Exception as e:
            # Gradient kernels outside the high-rank list defer rank-6 inputs to the host
            # executor, which this build does not have.
            if not (HOST_FALLBACK in str(e) and x.ndim > 5):
                failures.append([label, type(e).__name__, str(e)[:400]])
        finally:
            tf.config.set_soft_device_placement(False)

    cases = [
        ("Relu", tf.nn.relu, (-3, 3)),
        ("Relu6", tf.nn.relu6, (-3, 9)),
        ("Elu", tf.nn.elu, (-3, 3)),
        ("Selu", tf.nn.selu, (-3, 3)),
        ("Sigmoid", tf.math.sigmoid, (-6, 6)),
        ("Tanh", tf.math.tanh, (-3, 3)),
        ("Sqrt", tf.math.sqrt, (0.1, 9)),
        ("Rsqrt", tf.math.rsqrt, (0.1, 9)),
        ("Reciprocal", tf.math.reciprocal, (0.3, 5)),
        ("Inv", lambda x: tf.raw_ops.Inv(x=x), (0.3, 5)),
    ]
    for alpha in [0.2, 0.0, 0.01, -0.3, 1.5]:
        cases.append(("LeakyRelu alpha %g" % alpha,
                      lambda x, a=alpha: tf.nn.leaky_relu(x, alpha=a), (-3, 3)))
    for shape in [(2, 3), (2, 1, 3, 2, 2, 3)]:
        for name, fn, (lo, hi) in cases:
            x = rng.uniform(lo, hi, size=shape).astype(np.float32)
            grad_case("%s %s" % (name, shape), fn, x)
        # GELU is composed of several ops, some of which may fall back to the CPU here.
        for approximate in [True, False]:
            x = rng.uniform(-4, 4, size=shape).astype(np.float32)
            grad_case("Gelu approximate=%s %s" % (approximate, shape),
                      lambda v, a=approximate: tf.nn.gelu(v, approximate=a), x, soft=True)

    # Gradient kernels called directly, with a zero-sized input and with (dy, y) in TF order.
    y = rng.uniform(-1, 1, size=(2, 3)).astype(np.float32)
    dy = rng.uniform(-1, 1, size=(2, 3)).astype(np.float32)
    for name, fn in [
            ("TanhGrad", lambda a, b: tf.raw_ops.TanhGrad(y=a, dy=b)),
            ("SigmoidGrad", lambda a, b: tf.raw_ops.SigmoidGrad(y=a, dy=b)),
            ("SqrtGrad", lambda a, b: tf.raw_ops.SqrtGrad(y=a + 2, dy=b)),
            ("RsqrtGrad", lambda a, b: tf.raw_ops.RsqrtGrad(y=a, dy=b)),
            ("ReciprocalGrad", lambda a, b: tf.raw_ops.ReciprocalGrad(y=a, dy=b)),
            ("ReluGrad", lambda a, b: tf.raw_ops.ReluGrad(gradients=b, features=a)),
            ("Relu6Grad", lambda a, b: tf.raw_ops.Relu6Grad(gradients=b, features=a * 7)),
            ("EluGrad", lambda a, b: tf.raw_ops.EluGrad(gradients=b, outputs=a)),
            ("SeluGrad", lambda a, b: tf.raw_ops.SeluGrad(gradients=b, outputs=a)),
            ("LeakyReluGrad", lambda a, b: tf.raw_ops.LeakyReluGrad(gradients=b, features=a,
                                                                     alpha=0.3))]:
        for t in [tf.float32, tf.bfloat16]:
            compare("%s %s" % (name, t.name), fn, [(y, t), (dy, t)], rtol=1e-5)
        compare(name + " empty", fn, [(np.zeros((0, 3), np.float32), tf.float32)] * 2)
    ''')
    assert failures == []


def test_division_family(kvu):
    failures = _run(kvu, r'''
    ix = np.array([7, -7, 7, -7, 6, -6, 0, 1, -1, 2**31 - 1, -2**31 + 1], np.int32)
    iy = np.array([3, 3, -3, -3, 3, -3, 5, 2, 2, 10, 10], np.int32)
    fx = np.array([7.5, -7.5, 7.5, -7.5, 6, -6, 0, -0.0, 1e-3, 5.25, -5.25], np.float32)
    fy = np.array([2, 2, -2, -2, 3, -3, 5, 4, -1e-2, 0.5, np.inf], np.float32)
    div_ops = [("FloorDiv", tf.math.floordiv), ("FloorMod", tf.math.floormod),
               ("Mod", lambda a, b: tf.raw_ops.Mod(x=a, y=b)),
               ("TruncateMod", lambda a, b: tf.raw_ops.TruncateMod(x=a, y=b))]
    for name, fn in div_ops:
        compare(name + " int32 signs", fn, [(ix, tf.int32), (iy, tf.int32)])
        compare(name + " int32 [2,3]x[3]", fn,
                [(ix[:6].reshape(2, 3), tf.int32), (iy[:3], tf.int32)])
    for name, fn in [("FloorDiv", tf.math.floordiv),
                     ("Mod", lambda a, b: tf.raw_ops.Mod(x=a, y=b)),
                     ("TruncateMod", lambda a, b: tf.raw_ops.TruncateMod(x=a, y=b))]:
        for t in [tf.float32, tf.bfloat16]:
            compare("%s %s signs" % (name, t.name), fn, [(fx, t), (fy, t)], rtol=1e-5)
    # FloorMod has integer kernels only; unsigned types take non-negative values.
    for t in [tf.int8, tf.int16]:
        compare("FloorMod " + t.name, tf.math.floormod,
                [(np.array([7, -7, 7, -7, 0]), t), (np.array([3, 3, -3, -3, 4]), t)])
    for t in [tf.uint8, tf.uint16, tf.uint32]:
        compare("FloorMod " + t.name, tf.math.floormod,
                [(np.array([7, 200, 0, 9]), t), (np.array([3, 7, 4, 9]), t)])
    # A finite dividend over an infinite divisor stays the dividend.
    compare("Mod infinite divisor", lambda a, b: tf.raw_ops.Mod(x=a, y=b),
            [(np.array([3.5, -2.0, 0.0], np.float32), tf.float32),
             (np.array([np.inf, -np.inf, np.inf], np.float32), tf.float32)])

    zx = np.array([0, 0, 0, 1.5, -2, np.inf, np.nan, 0, 3], np.float32)
    zy = np.array([0, 2, np.nan, 0, 0, 0, 0, -1, np.inf], np.float32)
    for name, fn, types in [
            ("DivNoNan", tf.math.divide_no_nan, [tf.float32, tf.bfloat16]),
            ("MulNoNan", tf.math.multiply_no_nan, [tf.float32]),
            ("Xdivy", tf.math.xdivy, [tf.float32]),
            ("Xlogy", tf.math.xlogy, [tf.float32]),
            ("Xlog1py", tf.math.xlog1py, [tf.float32])]:
        for t in types:
            compare("%s %s zeros" % (name, t.name), fn, [(zx, t), (zy, t)])
        compare(name + " scalar x [4]", fn,
                [(np.float32(0.0), tf.float32), (np.array([0, 1, 2, -1], np.float32), tf.float32)])
        compare(name + " [0,3]x[3]", fn,
                [(np.zeros((0, 3), np.float32), tf.float32), (np.ones(3, np.float32), tf.float32)])
        expect_error(name + " incompatible", fn,
                     [(np.ones((2, 3), np.float32), tf.float32),
                      (np.ones(4, np.float32), tf.float32)], "Incompatible shapes")
    # The empty result has the broadcast shape, not the shape of x.
    compare("Xlogy [0,1]x[3]", tf.math.xlogy,
            [(np.zeros((0, 1), np.float32), tf.float32), (np.ones(3, np.float32), tf.float32)])

    sx = rng.uniform(-4, 4, size=(2, 3)).astype(np.float32)
    sy = rng.uniform(-4, 4, size=(3,)).astype(np.float32)
    for t in [tf.float32, tf.bfloat16]:
        compare("SquaredDifference " + t.name, tf.math.squared_difference, [(sx, t), (sy, t)])
    compare("SquaredDifference int32", tf.math.squared_difference,
            [(np.array([[5, -3, 1000], [0, 7, -46]], np.int32), tf.int32),
             (np.array([-5, 3, 0], np.int32), tf.int32)])
    compare("SquaredDifference rank 8", tf.math.squared_difference,
            [(rng.uniform(-2, 2, size=(2, 1, 2, 1, 2, 1, 2, 3)).astype(np.float32), tf.float32),
             (rng.uniform(-2, 2, size=(1, 2, 1, 2, 1, 2, 1, 3)).astype(np.float32), tf.float32)])
    ''')
    assert failures == []


def test_special_functions(kvu):
    failures = _run(kvu, r'''
    lg = np.array([0.0, -1.0, -2.0, -0.5, 1.0, 2.0, 0.25, 3.5, 10.0, 1e-3, -2.5, 30.0,
                   -np.inf, np.inf, np.nan], np.float32)
    compare("Lgamma", tf.math.lgamma, [(lg, tf.float32)], rtol=1e-5, atol=1e-5)
    compare("Lgamma empty", tf.math.lgamma, [(np.zeros((0, 2), np.float32), tf.float32)])
    b0 = np.array([0.0, 1.0, -1.0, 7.9, 8.0, -8.0, 8.001, 12.0, -20.0, 50.0, 0.3, np.nan],
                  np.float32)
    compare("BesselI0", tf.math.special.bessel_i0, [(b0, tf.float32)], rtol=1e-5)
    nd = np.array([0.5, 0.01, 0.99, 0.2, 0.8, 1e-4, 0.9999, 0.3], np.float32)
    compare("Ndtri", tf.math.ndtri, [(nd, tf.float32)], rtol=5e-5, atol=5e-5)
    compare("Ndtri scalar", tf.math.ndtri, [(np.float32(0.5), tf.float32)])
    for t in ["float32", "int64", "int32", "bool", "uint8", "bfloat16"]:
        for shape in [[2, 3], [], [0, 5]]:
            compare("Empty %s %s" % (t, shape),
                    lambda s, t=t: tf.raw_ops.Empty(shape=s, dtype=tf.as_dtype(t), init=True),
                    [(np.array(shape, np.int32), tf.int32)])
    ae = lambda a, b: tf.raw_ops.ApproximateEqual(x=a, y=b, tolerance=0.5)
    compare("ApproximateEqual", ae,
            [(np.array([1.0, 1.0, 1.0, np.nan, 2.0, -1.0], np.float32), tf.float32),
             (np.array([1.5, 1.6, 0.75, 1.0, np.nan, -1.25], np.float32), tf.float32)])
    compare("ApproximateEqual empty", ae, [(np.zeros((0, 2), np.float32), tf.float32)] * 2)
    for a, b in [((2, 3), (3, 2)), ((6,), (2, 3))]:
        expect_error("ApproximateEqual %s %s" % (a, b), ae,
                     [(np.ones(a, np.float32), tf.float32), (np.ones(b, np.float32), tf.float32)],
                     "Shapes must be equal rank|must be of the same shape")
    for label, shape, text in [("Empty matrix shape", [[2, 3]], "shape must be a vector of int32"),
                               ("Empty scalar shape", 4, "shape must be a vector of int32"),
                               ("Empty negative dimension", [-1], "from OP_REQUIRES failed at")]:
        expect_error(label, lambda s: tf.raw_ops.Empty(shape=s, dtype=tf.float32),
                     [(np.array(shape, np.int32), tf.int32)], text)
    ''')
    assert failures == []


@pytest.mark.parametrize("generation,has_kernel", [(4, True), (5, True), (3, False), (6, False)])
def test_lgamma_only_on_generations_with_the_node(kvu, generation, has_kernel):
    failures = _run(kvu, r'''
    try:
        with tf.device(KVU):
            y = tf.math.lgamma(tf.constant([0.5, 3.0]))
        failures.append(y.device)
    except tf.errors.InvalidArgumentError as e:
        failures.append("no kernel" if "Could not satisfy" in str(e) or "no supported kernel"
                        in str(e) or "No OpKernel" in str(e) else str(e)[:300])
    ''', env={"KVUSIM_DEVICE_TYPE": str(generation)})
    assert failures == (["/job:localhost/replica:0/task:0/device:KVU:0"] if has_kernel
                        else ["no kernel"])


def test_fused_gelu_ops(kvu):
    # The device's own GELU ops, in a graph placed on the device: the forward values and the
    # gradient of each form (the gradient node must learn which form the forward used).
    failures = _run(kvu, r'''
    from tensorflow.core.framework import attr_value_pb2, graph_pb2
    tf.compat.v1.disable_eager_execution()

    def node(g, name, op, inputs=(), **attrs):
        n = g.node.add(name=name, op=op, device=KVU)
        n.input.extend(inputs)
        for k, v in attrs.items():
            n.attr[k].CopyFrom(v)

    f32 = attr_value_pb2.AttrValue(type=tf.float32.as_datatype_enum)
    for approximate in [True, False]:
        for shape in [(2, 3), (2, 1, 3, 2, 2, 3)]:
            x = rng.uniform(-4, 4, size=shape).astype(np.float32)
            dy = rng.uniform(-2, 2, size=shape).astype(np.float32)
            g = graph_pb2.GraphDef()
            for name, v in [("x", x), ("dy", dy)]:
                node(g, name, "Const", value=attr_value_pb2.AttrValue(
                    tensor=tf.make_tensor_proto(v)), dtype=f32)
            flag = attr_value_pb2.AttrValue(b=approximate)
            node(g, "gelu", "KaveroGelu", ["x"], T=f32, approximate=flag)
            node(g, "grad", "KaveroGeluGrad", ["dy", "x", "gelu:1"], T=f32, approximate=flag)
            label = "approximate=%s %s" % (approximate, shape)
            try:
                graph = tf.Graph()
                with graph.as_default():
                    tf.import_graph_def(g, name="")
                config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
                with tf.compat.v1.Session(graph=graph, config=config) as s:
                    y, dx = s.run(["gelu:0", "grad:0"])
                with tf.Graph().as_default(), tf.device(CPU):
                    xt = tf.constant(x)
                    want_y = tf.nn.gelu(xt, approximate=approximate)
                    want_dx = tf.gradients(want_y, xt, grad_ys=tf.constant(dy))[0]
                    with tf.compat.v1.Session() as s:
                        wy, wdx = s.run([want_y, want_dx])
                for what, w, v in [("value", wy, y), ("gradient", wdx, dx)]:
                    if not np.allclose(v, w, rtol=1e-5, atol=1e-5):
                        failures.append([label, what, w.ravel()[:6].tolist(),
                                         v.ravel()[:6].tolist()])
            except Exception as e:
                if not (HOST_FALLBACK in str(e) and x.ndim > 5):
                    failures.append([label, type(e).__name__, str(e)[:400]])

    # The fused forward op refuses an empty input rather than producing empty outputs.
    g = graph_pb2.GraphDef()
    node(g, "x", "Const", value=attr_value_pb2.AttrValue(
        tensor=tf.make_tensor_proto(np.zeros((0, 3), np.float32))), dtype=f32)
    node(g, "gelu", "KaveroGelu", ["x"], T=f32)
    try:
        graph = tf.Graph()
        with graph.as_default():
            tf.import_graph_def(g, name="")
        with tf.compat.v1.Session(graph=graph) as s:
            s.run("gelu:0")
        failures.append(["empty input", "no error"])
    except tf.errors.InternalError as e:
        if "Empty input tensor(s)" not in str(e):
            failures.append(["empty input", str(e)[:300]])
    ''')
    assert failures == []
