"""Unary, activation, division-family and special-function kernels: KVU against CPU
(kvu_tester.py).

Inputs above rank 5 run only for ops on the device's high-rank list; every other op must refuse
them (the host executor that would take them over does not exist yet).
"""
import numpy as np
import pytest

from kvu_tester import Case, KvuTester, Raises, dt, on_host, t
from kvu_tester import kvu  # noqa: F401 (the fixture)
from fused_graph_checks import CLUSTERING, run_scenarios

_F, _BF = "float32", "bfloat16"
_RANK6 = (2, 1, 3, 2, 2, 3)
_SPECIAL = [0.0, -0.0, np.inf, -np.inf, np.nan, 1.0, -1.0, 3.5e38, -2.5]
_HALVES = [-2.5, -1.5, -0.5, 0.5, 1.5, 2.5, 3.5, -3.5, 0.49999997, 2.4, -2.6]

# op, input name, domain, types
_UNARY = [
    ("Abs", "x", (-5, 5), [_F, _BF]),
    ("Acos", "x", (-1, 1), [_F]),
    ("Acosh", "x", (1, 6), [_F]),
    ("Asin", "x", (-1, 1), [_F]),
    ("Asinh", "x", (-5, 5), [_F]),
    ("Atan", "x", (-5, 5), [_F]),
    ("Atanh", "x", (-0.99, 0.99), [_F]),
    ("Ceil", "x", (-5, 5), [_F, _BF]),
    ("Cos", "x", (-5, 5), [_F, _BF]),
    ("Cosh", "x", (-5, 5), [_F, _BF]),
    ("Erf", "x", (-3, 3), [_F, _BF]),
    ("Exp", "x", (-5, 5), [_F, _BF]),
    ("Expm1", "x", (-2, 2), [_F, _BF]),
    ("Floor", "x", (-5, 5), [_F, _BF]),
    ("Inv", "x", (0.5, 4), [_F, _BF]),
    ("Log", "x", (0.1, 9), [_F, _BF]),
    ("Log1p", "x", (-0.9, 9), [_F, _BF]),
    ("Neg", "x", (-5, 5), [_F, _BF]),
    ("Reciprocal", "x", (0.5, 4), [_F, _BF]),
    ("Rsqrt", "x", (0.1, 9), [_F, _BF]),
    ("Sigmoid", "x", (-8, 8), [_F, _BF]),
    ("Sign", "x", (-5, 5), [_F, _BF]),
    ("Sin", "x", (-5, 5), [_F, _BF]),
    ("Sinh", "x", (-5, 5), [_F]),
    ("Softplus", "features", (-30, 30), [_F, _BF]),
    ("Softsign", "features", (-5, 5), [_F, _BF]),
    ("Sqrt", "x", (0, 9), [_F, _BF]),
    ("Square", "x", (-5, 5), [_F, _BF]),
    ("Tan", "x", (-1.4, 1.4), [_F]),
    ("Tanh", "x", (-5, 5), [_F, _BF]),
    ("Relu", "features", (-5, 5), [_F, _BF]),
    ("Relu6", "features", (-3, 9), [_F, _BF]),
    ("Elu", "features", (-5, 5), [_F, _BF]),
    ("Selu", "features", (-5, 5), [_F, _BF]),
    ("LeakyRelu", "features", (-5, 5), [_F, _BF]),
]
# Tolerances wider than the default, by (op, type), with why.
_TOL = {
    # Eigen's functions, as TensorFlow's CPU kernels compute them: the very bits.
    ("Sigmoid", _F): {"ulps": 0},
    ("Selu", _F): {"ulps": 0},
    ("Selu", _BF): {"ulps": 0},
    ("TanhGrad", _F): {"ulps": 0},
    ("SigmoidGrad", _F): {"ulps": 0},
    # The device's inverse normal CDF is less exact in the tails.
    ("Ndtri", _F): {"atol": 5e-5},
    ("EluGrad", _F): {"ulps": 0},
    ("RsqrtGrad", _F): {"ulps": 0},
}
# (op, type) pairs the CPU has no kernel for: it computes them in float32 from the same inputs.
_CPU_MISSING = {("Inv", _BF), ("Round", _BF), ("Rint", _BF), ("Mod", _BF), ("TruncateMod", _BF)}


# Refusals of rows built in loops, by row name: the class and a fragment of each device's
# message (KVU's own where it words the refusal differently).
_REFUSALS = {
    "ApproximateEqual (2, 3) (3, 2)": {"cpu_error": Raises("InvalidArgumentError", "x and y must be of the same shape. x shape: [2,3]. y shape")},
    "ApproximateEqual (6,) (2, 3)": {"cpu_error": Raises("InvalidArgumentError", "x and y must be of the same shape. x shape: [6]. y shape")},
    "DivNoNan incompatible": {"expect_error": Raises("InvalidArgumentError", "Incompatible shapes: [2,3] vs. [4]")},
    "MulNoNan incompatible": {"expect_error": Raises("InvalidArgumentError", "Incompatible shapes: [2,3] vs. [4]")},
    "Xdivy incompatible": {"expect_error": Raises("InvalidArgumentError", "Incompatible shapes: [2,3] vs. [4]")},
    "Xlogy incompatible": {"expect_error": Raises("InvalidArgumentError", "Incompatible shapes: [2,3] vs. [4]")},
    "Xlog1py incompatible": {"expect_error": Raises("InvalidArgumentError", "Incompatible shapes: [2,3] vs. [4]")},
}


def _unary(name, op, arg, x, dtype, **kw):
    rank = np.ndim(x)
    oracle = (dtype, _F) if (op, dtype) in _CPU_MISSING else None
    return Case(name, op, {arg: t(x, dtype)}, host=on_host(op, rank), oracle=oracle,
                launches=np.size(x) > 0, **_TOL.get((op, dtype), {}), **kw)


def test_unary_table(kvu):
    rng = np.random.RandomState(7)
    cases = []
    for op, arg, (lo, hi), types in _UNARY:
        for shape in [(2, 3), _RANK6, (), (0, 3)]:
            x = rng.uniform(lo, hi, size=shape)
            for dtype in types:
                cases.append(_unary(f"{op} {dtype} {shape}", op, arg, x, dtype))
    # Rounding at halves: Round and Rint go to the even neighbour.
    for dtype in [_F, _BF]:
        cases.append(_unary("Round halves " + dtype, "Round", "x", _HALVES, dtype))
        cases.append(_unary("Rint halves " + dtype, "Rint", "x", _HALVES, dtype))
        cases.append(_unary("Rint rank 6 " + dtype, "Rint", "x",
                            np.tile(_HALVES[:6], 12).reshape(_RANK6), dtype))
    # Predicates on the special values (boolean results compared exactly).
    for dtype in [_F, _BF]:
        for op in ("IsInf", "IsNan", "IsFinite"):
            cases.append(_unary(f"{op} {dtype}", op, "x", _SPECIAL, dtype))
            cases.append(_unary(f"{op} {dtype} rank 6", op, "x", np.resize(_SPECIAL, _RANK6),
                                dtype))
            cases.append(_unary(f"{op} {dtype} empty", op, "x", np.zeros((0, 2)), dtype))
    # Activations and unary functions pass the special values through as the CPU does.
    for op, arg in [("Relu", "features"), ("Abs", "x"), ("Sign", "x"), ("Neg", "x"),
                    ("Elu", "features"), ("Exp", "x"), ("Floor", "x"), ("Round", "x")]:
        cases.append(_unary(op + " specials", op, arg, _SPECIAL, _F))
    # Integer kernels are exact, including the wrapping ends of the range.
    i32 = [0, 1, -1, 7, -7, 46340, -46341, 2**31 - 1, -2**31]
    cases += [_unary("Abs int32", "Abs", "x", i32, "int32"),
              _unary("Neg int32", "Neg", "x", i32, "int32"),
              _unary("Square int32", "Square", "x", i32[:7], "int32"),
              _unary("Square int8", "Square", "x", [0, 3, -11, 11], "int8"),
              _unary("Square int16", "Square", "x", [0, 3, -181, 181], "int16"),
              _unary("Square int64 in int32 range", "Square", "x", [0, 3, -46340, 46340],
                     "int64")]
    for dtype, v in [("int8", [0, 5, -128, 127]), ("uint8", [0, 5, 255]),
                     ("int16", [0, -300, 32767]), ("uint16", [0, 65535, 3]),
                     ("int32", [0, -1, 2**31 - 1]), ("uint32", [0, 2**32 - 1, 12])]:
        cases.append(_unary("Invert " + dtype, "Invert", "x", v, dtype))
    cases.append(_unary("LogicalNot", "LogicalNot", "x", [True, False, True], "bool"))
    kvu.check(cases)


# The gradient op of each forward op of the activation-gradient table.
_GRADIENTS = [
    ("Relu", "features", (-3, 3), "ReluGrad"),
    ("Relu6", "features", (-3, 9), "Relu6Grad"),
    ("Elu", "features", (-3, 3), "EluGrad"),
    ("Selu", "features", (-3, 3), "SeluGrad"),
    ("Sigmoid", "x", (-6, 6), "SigmoidGrad"),
    ("Tanh", "x", (-3, 3), "TanhGrad"),
    ("Sqrt", "x", (0.1, 9), "SqrtGrad"),
    ("Rsqrt", "x", (0.1, 9), "RsqrtGrad"),
    ("Reciprocal", "x", (0.3, 5), "ReciprocalGrad"),
    ("Inv", "x", (0.3, 5), "ReciprocalGrad"),
]


def _all_on_host(rank, *ops):
    """Whether every op of a composed case runs on the host at `rank` (so nothing launches)."""
    return all(on_host(op, rank) for op in ops)


def test_activation_gradients(kvu):
    rng = np.random.RandomState(7)
    cases = []
    table = [(op, arg, dom, grad, {}) for op, arg, dom, grad in _GRADIENTS]
    table += [(f"LeakyRelu alpha {a:g}", "features", (-3, 3), "LeakyReluGrad", {"alpha": a})
              for a in [0.2, 0.0, 0.01, -0.3, 1.5]]
    for shape in [(2, 3), _RANK6]:
        for label, arg, (lo, hi), grad, attrs in table:
            op = label.split()[0]
            x = rng.uniform(lo, hi, size=shape)
            dy = rng.uniform(-2, 2, size=shape)
            cases.append(Case(f"{label} {shape}", op, {arg: t(x)}, attrs, grad=[arg], dy=t(dy),
                              host=_all_on_host(len(shape), op, grad),
                              **_TOL.get((grad, _F), {})))
        # The composed GELU (fused on the device only inside graphs, test_fused_gelu_ops).
        for approximate in [True, False]:
            x = rng.uniform(-4, 4, size=shape)
            dy = rng.uniform(-2, 2, size=shape)
            cases.append(Case(f"Gelu approximate={approximate} {shape}", "gelu", {"x": t(x)},
                              {"approximate": approximate}, atol=1e-6,
                              host=_all_on_host(len(shape), "Mul", "Pow", "Tanh", "Erf")))
            # Its gradient reduces over broadcast axes with Sum.
            cases.append(Case(f"Gelu gradient approximate={approximate} {shape}", "gelu",
                              {"x": t(x)}, {"approximate": approximate}, grad=["x"], dy=t(dy),
                              atol=1e-5))

    # Gradient kernels called directly, with a zero-sized input and with (dy, y) in TF order.
    y = rng.uniform(-1, 1, size=(2, 3))
    dy = rng.uniform(-1, 1, size=(2, 3))
    for op, first, second, yv, attrs in [
            ("TanhGrad", "y", "dy", y, {}),
            ("SigmoidGrad", "y", "dy", y, {}),
            ("SqrtGrad", "y", "dy", y + 2, {}),
            ("RsqrtGrad", "y", "dy", y, {}),
            ("ReciprocalGrad", "y", "dy", y, {}),
            ("ReluGrad", "features", "gradients", y, {}),
            ("Relu6Grad", "features", "gradients", y * 7, {}),
            ("EluGrad", "outputs", "gradients", y, {}),
            ("SeluGrad", "outputs", "gradients", y, {}),
            ("LeakyReluGrad", "features", "gradients", y, {"alpha": 0.3})]:
        for dtype in [_F, _BF]:
            oracle = (dtype, _F) if (op, dtype) in _CPU_MISSING else None
            cases.append(Case(f"{op} {dtype}", op, {first: t(yv, dtype), second: t(dy, dtype)},
                              attrs, oracle=oracle, **_TOL.get((op, dtype), {})))
        e = t(np.zeros((0, 3)))
        cases.append(Case(op + " empty", op, {first: e, second: e}, attrs, launches=False))
    kvu.check(cases)


# Gradient kernels at the edges of their upstream gradient: per op, (its y-like input, its
# gradient input, the y-like values, attributes). TensorFlow's square-root, reciprocal
# square-root and reciprocal gradients give +0 for dy = 0 or -0 whatever y holds; the others
# evaluate their formula (0 * inf = NaN included). Each row is one tensor of seven elements:
# below the CPU kernel's vector width its scalar form computes every element, the form the
# device follows (the vector form of the same kernel rounds some products differently).
_NAN, _INF = float("nan"), float("inf")
_EDGE_DY = [0.0, -0.0, 1.0, _INF, -2.5, -_INF, _NAN]
_EDGE_GRADIENTS = [
    ("SqrtGrad", "y", "dy", [2.0, 0.0, -0.0, _INF, _NAN], {}),
    ("RsqrtGrad", "y", "dy", [0.5, 0.0, -0.0, _INF, _NAN], {}),
    ("ReciprocalGrad", "y", "dy", [0.5, -3.0, 0.0, -0.0, _INF, _NAN], {}),
    ("InvGrad", "y", "dy", [0.5, -3.0, 0.0, -0.0, _INF, _NAN], {}),
    ("TanhGrad", "y", "dy", [0.5, 1.0, -1.0, 0.0, _NAN], {}),
    ("SigmoidGrad", "y", "dy", [0.25, 0.0, 1.0, _NAN], {}),
    ("ReluGrad", "features", "gradients", [1.5, 0.0, -0.0, -2.0, _INF, _NAN], {}),
    ("Relu6Grad", "features", "gradients", [3.0, 6.0, 0.0, -1.0, 7.0, _NAN], {}),
    ("EluGrad", "outputs", "gradients", [0.5, -0.5, -1.0, 0.0, _INF, _NAN], {}),
    # -scale * alpha: in bfloat16 y + scale * alpha cancels to 0 on the CPU.
    ("SeluGrad", "outputs", "gradients", [0.5, -0.5, -1.7580993, 0.0, _NAN], {}),
    ("SoftplusGrad", "features", "gradients", [1.0, 0.0, -100.0, 100.0, _INF, -_INF, _NAN], {}),
    ("SoftsignGrad", "features", "gradients", [1.0, 0.0, _INF, -_INF, _NAN], {}),
    ("LeakyReluGrad", "features", "gradients", [1.0, 0.0, -1.0, _NAN], {"alpha": 0.2}),
]


def _edge_gradient_cases(dtype):
    cases = []
    dy = t(_EDGE_DY, dtype)
    for op, y_name, dy_name, values, attrs in _EDGE_GRADIENTS:
        if (op, dtype) in {("InvGrad", _BF)}:
            continue  # the CPU has no such kernel; ReciprocalGrad is the same device kernel
        for y in values:
            inputs = {y_name: t([y] * len(_EDGE_DY), dtype), dy_name: dy}
            name = f"{op} {dtype} y={y!r}"
            exact = {"ulps": 0, "zero_sign": True}
            cases.append(Case(name + " eager", op, inputs, attrs, **exact))
            for clustered in (True, False):
                cases.append(Case(f"{name} function clustered={clustered}", "raw_op_in_function",
                                  inputs, {"op": op, "clustered": clustered, **attrs}, **exact))
    return cases


def test_gradient_kernels_at_zero_and_non_finite_upstream_gradients(kvu):
    """Bit for bit the CPU kernel's results, the sign of zero and NaN included, in float32 and
    bfloat16, eagerly and in a tf.function with clustering on and off."""
    kvu.check(_edge_gradient_cases(_F) + _edge_gradient_cases(_BF))


def test_norm_gradient_through_a_zero_row(kvu):
    """The norm of a zero row feeds y = 0 to the square root's gradient; its zero weight feeds
    dy = 0: TensorFlow's gradient is finite, [[0.371, 0.928], [0.743, 1.857]] for w."""
    x = t([[1.0, 2.0], [0.0, 0.0]])
    w = t([[0.0, 1.0], [1.0, 2.0]])
    cases = []
    for weights, label in (([1.0, 0.0], "zero weight"), ([1.0, 1.0], "both weighted")):
        for function, clustered in ((False, False), (True, True), (True, False)):
            mode = f"function clustered={clustered}" if function else "eager"
            cases.append(Case(f"norm {label} {mode}", "norm_loss_gradient",
                              {"x": x, "w": w, "weights": t(weights)},
                              {"function": function, "clustered": clustered}))
    # Three rows, two of them zero, and one row alone.
    for rows, label in (([[0.0, 0.0], [3.0, -1.0], [0.0, 0.0]], "three rows"),
                        ([[0.0, 0.0]], "one zero row")):
        cases.append(Case(f"norm {label}", "norm_loss_gradient",
                          {"x": t(rows), "w": w, "weights": t([0.0] * len(rows))},
                          {"function": True, "clustered": False}))
    results = kvu.check(cases)
    got = results["norm zero weight eager"]["kvu"][1][2]["value"]
    np.testing.assert_allclose(got, [[0.371, 0.928], [0.743, 1.857]], atol=1e-3)


def test_division_family(kvu):
    ix = [7, -7, 7, -7, 6, -6, 0, 1, -1, 2**31 - 1, -2**31 + 1]
    iy = [3, 3, -3, -3, 3, -3, 5, 2, 2, 10, 10]
    fx = [7.5, -7.5, 7.5, -7.5, 6, -6, 0, -0.0, 1e-3, 5.25, -5.25]
    fy = [2, 2, -2, -2, 3, -3, 5, 4, -1e-2, 0.5, np.inf]
    cases = []

    def binary(name, op, x, y, **kw):
        cases.append(Case(name, op, {"x": x, "y": y}, **kw, **_REFUSALS.get(name, {})))

    for op in ("FloorDiv", "FloorMod", "Mod", "TruncateMod"):
        binary(op + " int32 signs", op, t(ix, "int32"), t(iy, "int32"))
        binary(op + " int32 [2,3]x[3]", op, t(ix[:6], "int32", [2, 3]), t(iy[:3], "int32"))
    for op in ("FloorDiv", "Mod", "TruncateMod"):
        for dtype in [_F, _BF]:
            oracle = (dtype, _F) if (op, dtype) in _CPU_MISSING else None
            binary(f"{op} {dtype} signs", op, t(fx, dtype), t(fy, dtype), oracle=oracle,
                   **_TOL.get((op, dtype), {}))
    # FloorMod has integer kernels only; unsigned types take non-negative values.
    for dtype in ["int8", "int16"]:
        binary("FloorMod " + dtype, "FloorMod", t([7, -7, 7, -7, 0], dtype),
               t([3, 3, -3, -3, 4], dtype))
    for dtype in ["uint8", "uint16", "uint32"]:
        binary("FloorMod " + dtype, "FloorMod", t([7, 200, 0, 9], dtype), t([3, 7, 4, 9], dtype))
    # A finite dividend over an infinite divisor stays the dividend.
    binary("Mod infinite divisor", "Mod", t([3.5, -2.0, 0.0]), t([np.inf, -np.inf, np.inf]))

    zx = [0, 0, 0, 1.5, -2, np.inf, np.nan, 0, 3]
    zy = [0, 2, np.nan, 0, 0, 0, 0, -1, np.inf]
    for op, types in [("DivNoNan", [_F, _BF]), ("MulNoNan", [_F]), ("Xdivy", [_F]),
                      ("Xlogy", [_F]), ("Xlog1py", [_F])]:
        for dtype in types:
            oracle = (dtype, _F) if (op, dtype) in _CPU_MISSING else None
            binary(f"{op} {dtype} zeros", op, t(zx, dtype), t(zy, dtype), oracle=oracle,
                   **_TOL.get((op, dtype), {}))
        binary(op + " scalar x [4]", op, t(0.0), t([0, 1, 2, -1]))
        binary(op + " [0,3]x[3]", op, t(np.zeros((0, 3))), t(np.ones(3)), launches=False)
        binary(op + " incompatible", op, t(np.ones((2, 3))), t(np.ones(4)),
               error=Raises("InvalidArgumentError", "Incompatible shapes"))
    # The empty result has the broadcast shape, not the shape of x.
    binary("Xlogy [0,1]x[3]", "Xlogy", t(np.zeros((0, 1))), t(np.ones(3)), launches=False)

    rng = np.random.RandomState(7)
    sx, sy = rng.uniform(-4, 4, size=(2, 3)), rng.uniform(-4, 4, size=(3,))
    for dtype in [_F, _BF]:
        binary("SquaredDifference " + dtype, "SquaredDifference", t(sx, dtype), t(sy, dtype))
    binary("SquaredDifference int32", "SquaredDifference",
           t([[5, -3, 1000], [0, 7, -46]], "int32"), t([-5, 3, 0], "int32"))
    # Broadcast dimensions that collapse to five: the CPU's limit.
    binary("SquaredDifference rank 8", "SquaredDifference",
           t(rng.uniform(-2, 2, size=(2, 1, 2, 1, 2, 2, 2, 3))),
           t(rng.uniform(-2, 2, size=(1, 2, 1, 2, 2, 2, 2, 3))),
           host=on_host("SquaredDifference", 8))
    kvu.check(cases)


def test_special_functions(kvu):
    lg = [0.0, -1.0, -2.0, -0.5, 1.0, 2.0, 0.25, 3.5, 10.0, 1e-3, -2.5, 30.0, -np.inf, np.inf,
          np.nan]
    b0 = [0.0, 1.0, -1.0, 7.9, 8.0, -8.0, 8.001, 12.0, -20.0, 50.0, 0.3, np.nan]
    nd = [0.5, 0.01, 0.99, 0.2, 0.8, 1e-4, 0.9999, 0.3]
    cases = [
        Case("Lgamma", "Lgamma", {"x": t(lg)}, **_TOL.get(("Lgamma", _F), {})),
        Case("Lgamma empty", "Lgamma", {"x": t(np.zeros((0, 2)))}, launches=False),
        Case("BesselI0", "BesselI0", {"x": t(b0)}, **_TOL.get(("BesselI0", _F), {})),
        Case("Ndtri", "Ndtri", {"x": t(nd)}, **_TOL.get(("Ndtri", _F), {})),
        Case("Ndtri scalar", "Ndtri", {"x": t(0.5)}),
    ]
    for dtype in ["float32", "int64", "int32", "bool", "uint8", "bfloat16"]:
        for shape in [[2, 3], [], [0, 5]]:
            cases.append(Case(f"Empty {dtype} {shape}", "Empty", {"shape": t(shape, "int32")},
                              {"dtype": dt(dtype), "init": True}, launches=np.prod(shape) > 0))
    ae = {"tolerance": 0.5}
    cases.append(Case("ApproximateEqual", "ApproximateEqual",
                      {"x": t([1.0, 1.0, 1.0, np.nan, 2.0, -1.0]),
                       "y": t([1.5, 1.6, 0.75, 1.0, np.nan, -1.25])}, ae))
    cases.append(Case("ApproximateEqual empty", "ApproximateEqual",
                      {"x": t(np.zeros((0, 2))), "y": t(np.zeros((0, 2)))}, ae, launches=False))
    for a, b in [((2, 3), (3, 2)), ((6,), (2, 3))]:
        # The device's text is not TensorFlow's ("x and y must be of the same shape. x shape:").
        cases.append(Case(f"ApproximateEqual {a} {b}", "ApproximateEqual",
                          {"x": t(np.ones(a)), "y": t(np.ones(b))}, ae,
                          error=Raises("InvalidArgumentError", "must be of the same shape"),
                          **_REFUSALS.get(f"ApproximateEqual {a} {b}", {})))
    for label, shape, why in [
            ("Empty matrix shape", [[2, 3]], "shape must be a vector of int32, got shape [1,2]"),
            ("Empty scalar shape", 4, "shape must be a vector of int32, got shape []"),
            ("Empty negative dimension", [-1], "Dimension -1 must be >= 0")]:
        cases.append(Case(label, "Empty", {"shape": t(shape, "int32")}, {"dtype": dt(_F)},
                          expect_error=Raises("InvalidArgumentError", why)))
    kvu.check(cases)


@pytest.mark.parametrize("generation,has_kernel", [(4, True), (5, True), (3, False), (6, False)])
def test_lgamma_only_on_generations_with_the_node(generation, has_kernel):
    # The device generation is read once per process: a worker of its own.
    refusal = None if has_kernel else Raises(
        "InvalidArgumentError", "Could not satisfy device specification", "Supported device types "
        "[CPU]", "[Op:Lgamma]")
    with KvuTester.fresh({"KVUSIM_DEVICE_TYPE": str(generation)}) as tester:
        tester.check([Case("Lgamma", "Lgamma", {"x": t([0.5, 3.0])}, error=refusal,
                           **_TOL.get(("Lgamma", _F), {}))])


def test_fused_gelu_ops(kvu):
    # The device's own GELU ops, in a graph placed on the device: the forward values and the
    # gradient of each form (the gradient node must learn which form the forward used).
    rng = np.random.RandomState(7)
    for approximate in [True, False]:
        for shape in [(2, 3), _RANK6]:
            x = rng.uniform(-4, 4, size=shape).astype(np.float32)
            dy = rng.uniform(-2, 2, size=shape).astype(np.float32)
            got = kvu.call("fused_gelu", x, dy, approximate)
            label = f"approximate={approximate} {shape}"
            if len(shape) > 5:
                # KaveroGelu is not on the high-rank list: before placement the graph's rank-6
                # nodes are sent to the host, which has no kernel for the device's own op.
                assert got[0] == "error", label
                assert got[1] == "InternalError", (label, got)
                assert "'/job:localhost/replica:0/task:0/device:CPU:0' does not have registered " \
                       "OpKernel support for KaveroGelu" in got[2], got
                continue
            assert got[0] == "ok", (label, got)
            for what, w, v in zip(("value", "gradient"), got[1], got[2]):
                np.testing.assert_allclose(v, w, rtol=1e-5, atol=1e-5, err_msg=label + what)
            # Both nodes ran on the device, by its own GELU kernels.
            assert got[3] == ["gelu_bwd_f32 'grad'", "gelu_fwd_f32 'gelu'"], (label, got[3])
    # The fused forward op refuses an empty input rather than producing empty outputs.
    got = kvu.call("fused_gelu", np.zeros((0, 3), np.float32), None, False)
    assert got[:2] == ["error", "InternalError"], got
    assert "Empty input tensor(s)" in got[2], got


def test_erf_gives_the_cpu_bits(kvu):
    # TensorFlow's CPU Erf is Eigen's rational approximation, the same in its vector and scalar
    # forms, so every element has one right answer: the device gives those very bits, across
    # the clamp at |x| = 4, signed zeros, subnormals, infinities and NaN, and lengths off any
    # vector width (the scalar tail must agree with the vector body).
    grid = np.concatenate([np.linspace(-5, 5, 2001), np.geomspace(1e-38, 4, 300),
                           -np.geomspace(1e-38, 4, 300), [1e-45, -1e-45, 3.9999998, 4.0000005],
                           [0.0, -0.0, np.inf, -np.inf, np.nan, 3e38, -3e38]]).astype(np.float32)
    kvu.check([Case(f"Erf bits [{n}]", "Erf", {"x": t(grid[:n])}, ulps=0, zero_sign=True)
               for n in (len(grid), 7, 1)])


# Functions TensorFlow's CPU kernel computes with Eigen's functors: (op, input name, grid).
# The grids cross each function's clamps and cut-offs (tanh's +-9, the logistic's tails, exp's
# overflow and underflow), signed zeros, subnormals, infinities and NaN; the square roots and
# logarithms also take negative numbers (NaN on both devices).
_EDGES = [0.0, -0.0, np.inf, -np.inf, np.nan, 1e-45, -1e-45, 1e-40, -1e-40, 1.1754944e-38,
          -7.91, -8.70, 8.999999, 9.0, 9.000001, -9.000001, -15.7, -16.7, -18.0, 18.0, -87.4,
          -88.8, 88.7, 88.8, -104.0, 3e38, -3e38]
_WIDE = np.concatenate([np.linspace(-10, 10, 2001), np.linspace(-110, 110, 441), _EDGES])
_POSITIVE = np.concatenate([np.geomspace(1e-38, 1e38, 600), np.linspace(0, 10, 1001), _EDGES])
_EIGEN_UNARY = [("Tanh", "x", _WIDE), ("Sigmoid", "x", _WIDE), ("Exp", "x", _WIDE),
                ("Expm1", "x", _WIDE), ("Log", "x", _POSITIVE), ("Log1p", "x", _POSITIVE),
                ("Sqrt", "x", _POSITIVE), ("Rsqrt", "x", _POSITIVE), ("Sin", "x", _WIDE),
                ("Cos", "x", _WIDE), ("Softplus", "features", _WIDE), ("Elu", "features", _WIDE),
                ("Selu", "features", _WIDE)]
# Inputs whose result on the CPU differs between the kernel's packets and the scalar form it
# gives the elements after the last whole packet (tanh has one form).
_TWO_FORMS = {
    "Sigmoid": [-9.452249, -9.634234, -9.61266, -9.720968, -9.99196],
    "Exp": [-7.0648823, -8.153228, -6.274796, -9.452249, 1.1737965],
    "Expm1": [9.3652315, 9.15779, 0.6633057, 3.7300186, -0.16853681],
    "Log": [1.66056, 6.6043916, 1.7198803, 0.29878223, 6.693916],
    "Log1p": [7.065882, 5.911955, 3.41035, 1.654904, 1.1747966],
    "Sqrt": [4.40749, 9.998713, 3.9543486, 7.065882, 8.154228],
    "Rsqrt": [9.998713, 2.0656505, 1.6171098, 5.911955, 1.654904],
    "Sin": [-3.9533486, -7.0648823, -6.274796, -3.0887854, -9.2189045],
    "Cos": [-1.65956, 4.40649, 0.7763347, 7.562349, 1.1737965],
    "Softplus": [-1.65956, -3.9533486, -7.0648823, -8.153228, -6.274796],
    "Elu": [-0.16853681, -0.008316587, -2.1029904, -0.5199215, -0.6274331],
    "Selu": [-0.16853681, -0.008316587, -2.1029904, -0.5199215, -0.6274331],
}


def _lengths(grid):
    # 8k + 3 elements: whole packets and a scalar tail.
    n = len(grid) - (len(grid) - 3) % 8
    return grid[:n].astype(np.float32)


def test_eigen_functions_give_the_cpu_bits(kvu):
    cases = []
    for op, arg, grid in _EIGEN_UNARY:
        x = _lengths(grid)
        cases.append(Case(f"{op} bits [{len(x)}]", op, {arg: t(x)}, ulps=0, zero_sign=True))
        # 13 elements: the same five values in the packet (positions 0-7) and in the tail
        # (8-12), where the CPU gives them their other form.
        v = np.array(_TWO_FORMS.get(op, [-7.91, 0.3, 2.5, -0.01, 5.0]), np.float32)
        x13 = np.concatenate([v, v[:3], v])
        cases.append(Case(f"{op} bits [13]", op, {arg: t(x13)}, ulps=0, zero_sign=True))
        # Split over the workers in pieces: the tail is still the tensor's.
        cases.append(Case(f"{op} bits [65539]", op, {arg: t(np.resize(v, 8 * 8192 + 3))},
                          ulps=0, zero_sign=True))
        if op in ("Tanh", "Sigmoid", "Elu", "Selu"):
            cases.append(Case(f"{op} bits [1]", op, {arg: t(v[:1])}, ulps=0, zero_sign=True))
        cases.append(Case(f"{op} bits [2, 13]", op, {arg: t(np.stack([x13, x13[::-1]]))},
                          ulps=0, zero_sign=True))
    # bfloat16 rounds Eigen's float exp once, and every step of the formulas built on it.
    for op, arg in [("Exp", "x"), ("Sigmoid", "x"), ("Softplus", "features"), ("Elu", "features"),
                    ("Selu", "features")]:
        v = np.array(_TWO_FORMS[op], np.float32)
        lengths = [_lengths(_WIDE)] + ([] if op == "Exp" else [np.concatenate([v, v[:3], v])])
        for x in lengths:
            cases.append(Case(f"{op} bfloat16 bits [{len(x)}]", op, {arg: t(x, _BF)}, ulps=0,
                              zero_sign=True))
    kvu.check(cases)


# Pow computes Eigen's float pow in the CPU kernel's whole packets and the C library's pow in
# its scalar tail; the two differ in the last bit for a few percent of elements. Exponents with
# bases where each form rounds differently (5 of each):
_POW_TWO_FORMS = {
    1.7: [6.1693401, 3.6872518, 6.9247212, 4.2385507, 4.2876868],
    3.0: [5.4881349, 5.6804457, 9.4374809, 8.8110323, 5.8127289],
    0.5: [7.7815676, 7.8052917, 9.8837385, 6.5310831, 1.9658237],
    -1.3: [4.3758721, 6.9763122, 6.7063785, 5.8127289, 3.0157483],
}
# Bases with negative numbers (NaN for a fractional exponent, a sign for odd integer ones) and
# exponents that reach overflow, underflow and every special the pow rules name.
_POW_BASES = np.concatenate([_POSITIVE, -np.linspace(0, 10, 401), [-2.0, -3.0, -0.5, -1.0]])
_POW_EXPONENTS = np.array([0.0, -0.0, 1.0, -1.0, 2.0, 3.0, -3.0, 0.5, -0.5, 1.7, -1.3, 1e-3,
                           30.0, -30.0, 127.5, -150.0, 3e38, -3e38, np.inf, -np.inf, np.nan],
                          np.float32)
_POW_SPECIAL_BASES = np.array([0.0, -0.0, 1.0, -1.0, np.inf, -np.inf, np.nan, 2.0, -2.0, 0.5,
                               1e-45, 3e38], np.float32)


def test_pow_gives_the_cpu_bits(kvu):
    def pow_case(name, x, y):
        return Case(f"Pow bits {name}", "Pow", {"x": t(x), "y": t(y)}, ulps=0, zero_sign=True)
    x = _lengths(_POW_BASES)
    y = _lengths(np.concatenate([np.linspace(-40, 40, 1601), _POW_EXPONENTS]))
    cases = [pow_case(f"[{len(x)}] exponents along", x, np.resize(_POW_EXPONENTS, len(x))),
             pow_case(f"[{len(y)}] bases along", np.resize(_POW_SPECIAL_BASES, len(y)), y),
             pow_case(f"[{len(y)}] scalar base", np.float32(2.0), y)]
    for e, bases in _POW_TWO_FORMS.items():
        v = np.array(bases, np.float32)
        ev = np.float32(e)
        # The same bases in the packet (positions 0-7) and in the tail (8-12).
        x13 = np.concatenate([v, v[:3], v])
        cases += [pow_case(f"[13] ** {e}", x13, ev),
                  pow_case(f"[13] ** [13] of {e}", x13, np.full(13, ev)),
                  pow_case(f"[{len(x)}] ** {e}", x, ev),
                  # Split over the workers in pieces: the tail is still the tensor's.
                  pow_case(f"[65539] ** {e}", np.resize(v, 8 * 8192 + 3), ev),
                  pow_case(f"{e} ** [13]", ev, x13)]
    kvu.check(cases)


# (y, dy) pairs whose gradient on the CPU differs between its packets and its scalar tail.
_GRAD_TWO_FORMS = {
    ("SigmoidGrad", _F): ([0.7249339, 0.4202036, 0.108736075, 0.89390415, 0.85715425],
                          [-1.125391, 1.4857149, 0.97522914, -1.1924378, 0.78094405]),
    ("SigmoidGrad", _BF): ([0.84765625, 0.21777344, 0.5234375, 0.57421875, 0.51953125],
                           [0.98046875, -1.15625, 0.67578125, 0.75, 1.28125]),
    ("SqrtGrad", _F): ([1.929252, 0.4849958, 3.7803612, 0.97697353, 1.2268459],
                       [1.304325, -1.2166471, -0.100667335, -0.85830665, 1.1611032]),
    ("SqrtGrad", _BF): ([2.203125, 2.671875, 1.109375, 3.984375, 1.703125],
                        [-0.90625, -1.5390625, -1.3125, -0.95703125, -0.41210938]),
}


def test_gradients_order_their_products_as_the_cpu(kvu):
    # The sigmoid's and square root's gradients round their products in one order inside the
    # CPU kernel's packets and in another in its scalar tail; the reciprocal square root's
    # differs in its zeros.
    rng = np.random.RandomState(3)
    cases = []
    # In bfloat16 every product and difference rounds to bfloat16 on the CPU.
    for op, lo, hi, types in [("SigmoidGrad", 0, 1, [_F, _BF]), ("SqrtGrad", 0.01, 4, [_F, _BF]),
                              ("TanhGrad", -1, 1, [_BF]), ("RsqrtGrad", 0.01, 4, [_BF])]:
        y = rng.uniform(lo, hi, 8 * 250 + 3).astype(np.float32)
        dy = rng.uniform(-2, 2, len(y)).astype(np.float32)
        dy[::5] = 0.0
        for dtype in types:
            cases.append(Case(f"{op} {dtype} bits [{len(y)}]", op,
                              {"y": t(y, dtype), "dy": t(dy, dtype)}, ulps=0, zero_sign=True))
            # 13 elements: the same pairs in the packet and in the tail.
            yv, dyv = (np.array(a, np.float32) for a in _GRAD_TWO_FORMS.get((op, dtype),
                                                                         (y[:5], dy[:5])))
            cases.append(Case(f"{op} {dtype} bits [13]", op,
                              {"y": t(np.concatenate([yv, yv[:3], yv]), dtype),
                               "dy": t(np.concatenate([dyv, dyv[:3], dyv]), dtype)},
                              ulps=0, zero_sign=True))
    kvu.check(cases)


# A chain of Eigen's functions and its gradient in one tf.function on each device; the device
# runs it in fused elementwise groups when clustered. Returns the bit patterns of both sides.
_GRAPH_CHAIN = """
rng = np.random.RandomState(5)
# No zeros or subnormals here: in graphs the CPU composes chains of unary ops into one kernel
# of its own, whose signed zeros differ from its single kernels' (the eager rows test those).
grid = np.concatenate([np.linspace(-10, 10, 8191), [9.000001, -8.70, -7.91, 0.25]])
out = {}
# 8195 elements: two blocks of a fused group, and a tail.
for n in (8195, 13):
    x = grid[rng.permutation(len(grid))[:n]].astype(np.float32)
    dy = rng.uniform(-2, 2, n).astype(np.float32)
    for device in (KVU, CPU):
        @tf.function
        def step(x, dy):
            with tf.GradientTape() as tape:
                tape.watch(x)
                # Each value feeds at most two ops: a sum of two terms has one rounding
                # whichever order either device adds them in.
                a = tf.sigmoid(x) * tf.tanh(x)
                b = tf.math.softplus(a * 3.0)
                c = tf.math.log1p(b) * tf.math.rsqrt(b + 1.0)
                d = tf.sin(c * 7.0) + tf.cos(c)
                e = tf.nn.elu(d) - tf.math.expm1(tf.exp(d))
                y = tf.sqrt(tf.abs(e)) * tf.math.log(e * e + 0.5)
            return y, tape.gradient(y, x, output_gradients=dy)
        with tf.device(device):
            y, dx = step(tf.constant(x), tf.constant(dy))
        out[f"{device} {n}"] = {"y": y.numpy().view(np.int32).tolist(),
                                "dx": dx.numpy().view(np.int32).tolist(),
                                "devices": [y.device, dx.device]}
return out
"""


@pytest.mark.parametrize("clustering", CLUSTERING, ids=["clustered", "not_clustered"])
def test_eigen_functions_in_graphs_give_the_cpu_bits(plugin, tmp_path, clustering):
    run = run_scenarios(plugin, {"chain": _GRAPH_CHAIN}, tmp_path, clustering)["chain"]
    got = run.value
    for n in (8195, 13):
        kvu_side, cpu_side = got[f"/device:KVU:0 {n}"], got[f"/device:CPU:0 {n}"]
        assert all("KVU:0" in d for d in kvu_side["devices"]), kvu_side["devices"]
        for what in ("y", "dx"):
            a, b = np.array(kvu_side[what]), np.array(cpu_side[what])
            assert (a == b).all(), (n, what, np.flatnonzero(a != b)[:8])
    for kind in ("tanh_fwd_", "sigmoid_fwd_", "exp_fwd_", "softplus_fwd_", "sqrt_fwd_"):
        assert run.ran(kind), (kind, sorted(run.kinds))


# Pow and its gradient in one tf.function on each device (the gradient's second pow and
# logarithm too), bases and exponents of the same shape so no sum reorders the gradients.
_GRAPH_POW = """
rng = np.random.RandomState(7)
out = {}
for n in (8195, 13):
    x = rng.uniform(0.01, 10, n).astype(np.float32)
    e = rng.choice(np.array([1.7, 3.0, 0.5, -1.3, 2.0], np.float32), n)
    dz = rng.uniform(-2, 2, n).astype(np.float32)
    for device in (KVU, CPU):
        @tf.function
        def step(x, e, dz):
            with tf.GradientTape() as tape:
                tape.watch([x, e])
                z = tf.pow(x, e) + tf.pow(x * 0.5, 1.7)
            return (z,) + tuple(tape.gradient(z, [x, e], output_gradients=dz))
        with tf.device(device):
            got = step(tf.constant(x), tf.constant(e), tf.constant(dz))
        out[f"{device} {n}"] = {"values": [v.numpy().view(np.int32).tolist() for v in got],
                                "devices": [v.device for v in got]}
return out
"""


@pytest.mark.parametrize("clustering", CLUSTERING, ids=["clustered", "not_clustered"])
def test_pow_in_graphs_gives_the_cpu_bits(plugin, tmp_path, clustering):
    run = run_scenarios(plugin, {"pow": _GRAPH_POW}, tmp_path, clustering)["pow"]
    got = run.value
    for n in (8195, 13):
        kvu_side, cpu_side = got[f"/device:KVU:0 {n}"], got[f"/device:CPU:0 {n}"]
        assert all("KVU:0" in d for d in kvu_side["devices"]), kvu_side["devices"]
        for what, a, b in zip(("z", "dx", "de"), kvu_side["values"], cpu_side["values"]):
            a, b = np.array(a), np.array(b)
            assert (a == b).all(), (n, what, np.flatnonzero(a != b)[:8])
    assert run.ran("pow_fwd_"), sorted(run.kinds)
