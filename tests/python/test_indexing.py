"""Gather, scatter and sequence kernels on KVU against TensorFlow's CPU kernels (kvu_tester.py).

Index values stay in device memory: the CPU refuses an index outside its dimension, the device
drops the update (or reads zeros) and counts it in the stand-in's `out_of_range_indices`.
"""
import numpy as np
import pytest

from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_SCATTERS = ["ResourceScatterAdd", "ResourceScatterSub", "ResourceScatterMul",
             "ResourceScatterDiv", "ResourceScatterMin", "ResourceScatterMax",
             "ResourceScatterUpdate"]


def _scatter_case(op, dtype, var, indices, updates, itype="int32", name=None, **kw):
    return Case(f"{op}/{dtype}/{itype}/{name}", "resource_scatter",
                {"var": t(var, dtype), "indices": t(indices, itype),
                 "updates": t(updates, dtype)}, {"op": op}, **kw)


@pytest.mark.parametrize("op", _SCATTERS)
def test_resource_scatters_equal_cpu(kvu, op):
    var = [[1, 2, 3], [4, 5, 6], [7, 8, 9], [10, 11, 12], [-1, -2, -3]]
    # The update op's indices are distinct (the CPU leaves the winner of repeats open).
    rows = [1, 3, 0] if op == "ResourceScatterUpdate" else [1, 1, 3]
    cases = []
    for dtype in ("float32", "bfloat16", "int32"):
        for itype in ("int32", "int64"):
            cases.append(_scatter_case(op, dtype, var, [[r] for r in rows],
                                       [[2, 4, 6], [3, 5, 7], [-2, 8, 1]], itype, "rows"))
        cases += [
            _scatter_case(op, dtype, var, rows, [[2, 4, 6], [3, 5, 7], [-2, 8, 1]], name="flat"),
            _scatter_case(op, dtype, var, 2, [3, -4, 5], name="scalar_index"),
            _scatter_case(op, dtype, var, rows[:2], 4, name="scalar_update"),
            _scatter_case(op, dtype, var, np.zeros([0], np.int32), np.zeros([0, 3]),
                          name="no_indices", launches=False),
            _scatter_case(op, dtype, var, [1, 2], [1, 2, 3, 4, 5], name="bad_updates",
                          same_message=True),
            # The CPU kernel reads past the updates here; the device refuses as the CPU does
            # for other shapes.
            _scatter_case(op, dtype, var, [1, 2], [[1, 2], [3, 4]], name="short_rows",
                          error=Raises("InvalidArgumentError", "Must have updates.shape = "
                                       "indices.shape + params.shape[1:]", "[2,2]")),
        ]
    kvu.check(cases)


@pytest.mark.parametrize("op,expected", [
    ("ResourceScatterAdd", [[1, 1], [0, 0], [0, 0]]),
    ("ResourceScatterUpdate", [[1, 1], [0, 0], [0, 0]]),
])
def test_resource_scatter_drops_and_counts_out_of_range_rows(kvu, op, expected):
    got = kvu.call("resource_scatter_counts", op, np.zeros([3, 2], np.float32),
                   np.array([-1, 0, 3], np.int32), np.ones([3, 2], np.float32))
    assert got[0] == "ok", got
    np.testing.assert_array_equal(got[1], expected)
    assert got[2] == 2, "the rows -1 and 3 were not counted"
