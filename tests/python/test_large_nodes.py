"""Ops whose tensors are large enough for the stand-in to split a node's work across its
workers, on KVU against TensorFlow's CPU kernels (kvu_tester.py): odd sizes so that pieces end
inside rows, broadcasting, NaN and infinities, extremes repeated or placed far along a row, and
a scatter whose indices repeat.
"""
import numpy as np

from kvu_tester import Case, dt, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_NAN, _INF = float("nan"), float("inf")


def _floats(n, seed, specials=True):
    """Multiples of 1/8 in [-8, 8] (sums stay exact), with NaN and infinities sprinkled in."""
    rng = np.random.default_rng(seed)
    v = rng.integers(-64, 65, size=n).astype(np.float64) / 8
    if specials:
        v[rng.integers(0, n, size=5)] = _NAN
        v[rng.integers(0, n, size=5)] = _INF
        v[rng.integers(0, n, size=5)] = -_INF
    return v


def test_large_elementwise_nodes_equal_cpu(kvu):
    n = 100003
    rows = _floats(301 * 257, 1).reshape(301, 257)
    # Negative numbers, -inf and NaN all give NaN; +inf is left out (the CPU's vectorised square
    # root turns it into NaN, its scalar one into +inf).
    roots = _floats(n, 7)
    roots[roots == _INF] = -_INF
    kvu.check([
        Case("AddV2/row broadcast", "AddV2",
             {"x": t(rows), "y": t(_floats(257, 2))}),
        Case("Mul/column broadcast", "Mul",
             {"x": t(_floats(40009 * 3, 3).reshape(40009, 3)), "y": t(_floats(40009, 4)
                                                                      .reshape(40009, 1))}),
        Case("Maximum/NaN", "Maximum", {"x": t(_floats(n, 5)), "y": t(_floats(n, 6))}),
        Case("Sqrt/negatives", "Sqrt", {"x": t(roots)}),
        Case("SelectV2/broadcast condition", "SelectV2",
             {"condition": t(_floats(40009, 8, specials=False).reshape(40009, 1) > 0, "bool"),
              "t": t(_floats(40009 * 3, 9).reshape(40009, 3)), "e": t(_floats(3, 10))}),
        Case("Cast/f32 to i32", "Cast", {"x": t(_floats(n, 11, specials=False))},
             {"DstT": dt("int32")}),
    ])


def test_large_reductions_equal_cpu(kvu):
    n = 300007
    long_row = _floats(n, 12, specials=False)
    long_row[[150001, 290000]] = 9.0  # the maximum twice, both past the first piece
    long_row[[70000, 260000]] = -9.0
    with_nan = long_row.copy()
    with_nan[[200001, 280000]] = _NAN
    few_rows = _floats(3 * 100003, 13, specials=False).reshape(3, 100003)
    few_rows[0, 99999] = few_rows[1, 65536] = few_rows[2, 1] = 20.0  # one maximum per row
    wide = _floats(37 * 2053, 14, specials=False).reshape(37, 2053)

    def i32(v):
        return t(v, "int32")

    kvu.check([
        Case("Max/long row", "Max", {"input": t(long_row), "axis": i32([0])}),
        Case("Min/long row", "Min", {"input": t(long_row), "axis": i32([0])}),
        Case("Max/long row with NaN", "Max", {"input": t(with_nan), "axis": i32([0])}),
        Case("ArgMax/few long rows", "ArgMax", {"input": t(few_rows), "dimension": i32(1)}),
        Case("Max/few long rows", "Max", {"input": t(few_rows), "axis": i32([1])}),
        Case("Sum/wide axis 0", "Sum", {"input": t(wide), "axis": i32([0])}),
        Case("Mean/wide axis 0", "Mean", {"input": t(wide), "axis": i32([0])}),
        Case("Max/wide axis 0", "Max", {"input": t(wide), "axis": i32([0])}),
        Case("Sum/many rows", "Sum", {"input": t(wide.T.copy()), "axis": i32([1])}),
    ])


def test_large_scatter_add_with_repeated_indices_equals_cpu(kvu):
    var = _floats(1000 * 67, 15, specials=False).reshape(1000, 67)
    indices = (np.arange(3001) * 37) % 503  # most rows updated several times
    updates = _floats(3001 * 67, 16, specials=False).reshape(3001, 67)
    kvu.check([Case("ResourceScatterAdd/repeats", "resource_scatter",
                    {"var": t(var), "indices": t(indices, "int32"), "updates": t(updates)},
                    {"op": "ResourceScatterAdd"})])


def test_scatter_add_combines_repeated_rows_in_their_order(kvu):
    # Each index takes ~25 rows of very different sizes, so summing them in any other order than
    # theirs rounds differently. Below 2^20 elements the device combines on one thread; above,
    # sorted runs go to its workers. Under 1024 rows the CPU kernel adds them one by one.
    cases = []
    for name, rows, width in (("one thread", 600, 67), ("between workers", 1000, 1100)):
        rng = np.random.default_rng(rows)
        var = rng.choice([2.0 ** 24, -3.0, 0.5], size=(40, width))
        updates = rng.choice([2.0 ** 24, -(2.0 ** 24), 1.0, 3.0, -0.375], size=(rows, width))
        cases.append(Case(f"ResourceScatterAdd/{name}", "resource_scatter",
                          {"var": t(var), "indices": t(rng.integers(0, 40, rows), "int32"),
                           "updates": t(updates)},
                          {"op": "ResourceScatterAdd"}, ulps=0, runs=["scatter_add_fwd"]))
    kvu.check(cases)
