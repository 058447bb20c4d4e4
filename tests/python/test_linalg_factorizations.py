"""QR and LU decompositions on KVU against TensorFlow's CPU kernels (kvu_tester.py).

A QR is unique only up to the signs of Q's columns and R's rows, so both devices are judged on
what every QR shares (kvu_functions.qr_properties): Q·R ≈ A, QᵀQ ≈ I, |R|, an exactly zero
strictly lower R and |Q| over the determined columns. LU with partial pivoting is unique for
matrices without ties among the pivot candidates: the factors and the permutation are compared
directly, and L·U - P·A must vanish on both.
"""
import numpy as np

from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_RNG = np.random.RandomState(11)


def test_qr_properties_equal_cpu_for_square_tall_wide_and_batched_matrices(kvu):
    cases = []
    for name, shape in [("3x3", [3, 3]), ("4x3", [4, 3]), ("2x5", [2, 5]), ("1x4", [1, 4]),
                        ("batch", [6, 3, 3]), ("batch_tall", [2, 2, 5, 3]), ("8x8", [8, 8])]:
        a = _RNG.uniform(-1, 1, shape)
        for full in (False, True):
            cases.append(Case(f"Qr/{name}/full{int(full)}", "qr_properties",
                              {"a": t(a)}, {"full_matrices": full}, atol=2e-6 * shape[-1]))
    # Columns already reduced (the identity, a zero column): no reflection, no NaN.
    cases.append(Case("Qr/identity", "qr_properties", {"a": t(np.eye(3))},
                      {"full_matrices": False}, atol=1e-6))
    cases.append(Case("Qr/zero_column", "qr_properties",
                      {"a": t([[0.0, 1.0, 2.0], [0.0, 3.0, -1.0], [0.0, 0.5, 4.0]])},
                      {"full_matrices": True}, atol=1e-5))
    kvu.check(cases)


def test_qr_factors_equal_the_cpus_signs_included(kvu):
    # The CPU's reflections give R's diagonal the sign opposite to the column's diagonal
    # element; a column with nothing below the diagonal keeps its sign (-I stays -I).
    cases = []
    for name, a in [("4x3", _RNG.uniform(-1, 1, [4, 3])), ("2x5", _RNG.uniform(-1, 1, [2, 5])),
                    ("batch", _RNG.uniform(-1, 1, [3, 3, 3])), ("minus_identity", -np.eye(3)),
                    ("zero_column", [[0.0, 1.0, 2.0], [0.0, 3.0, -1.0], [0.0, 0.5, 4.0]]),
                    ("negative_lead", [[-2.0, 1.0], [0.5, 3.0]])]:
        for full in (False, True):
            cases.append(Case(f"Qr/signs/{name}/full{int(full)}", "Qr", {"input": t(a)},
                              {"full_matrices": full}, atol=1e-5))
    kvu.check(cases)


def test_qr_of_empty_inputs_has_tensorflows_shapes_and_rank_one_is_refused(kvu):
    # Only a full Q of a [3, 0] input has elements: the identity, copied on the device.
    cases = [Case(f"Qr/empty/{shape}/full{int(full)}", "Qr", {"input": t(np.zeros(shape))},
                  {"full_matrices": full}, launches=full and shape == [3, 0])
             for shape in ([3, 0], [0, 4], [2, 0, 0]) for full in (False, True)]
    cases.append(Case("Qr/bad/rank1", "Qr", {"input": t([1.0, 2.0])}, {"full_matrices": False},
                      error=Raises("InvalidArgumentError", "Input must have rank >= 2, got 1"),
            cpu_error=Raises("InvalidArgumentError", "Input tensor 0 must have rank >= 2, got 1")))
    kvu.check(cases)


def _distinct_pivots(shape):
    """Random matrices whose columns have no two equal magnitudes."""
    return _RNG.permutation(np.prod(shape)).reshape(shape) / np.prod(shape) - 0.5


def test_lu_factors_and_permutation_equal_cpu(kvu):
    cases = [Case(f"Lu/{name}", "lu_properties", {"a": t(_distinct_pivots(shape))}, atol=1e-5)
             for name, shape in [("1x1", [1, 1]), ("2x2", [2, 2]), ("5x5", [5, 5]),
                                 ("batch", [3, 4, 4]), ("batch2", [2, 3, 4, 4])]]
    # The largest magnitude already on the diagonal at every step: nothing swaps.
    cases.append(Case("Lu/no_swaps", "lu_properties",
                      {"a": t(np.diag([4.0, 3.0, 2.0]) + 0.1)}, atol=1e-6))
    kvu.check(cases)


def test_lu_of_empty_inputs_and_refusals(kvu):
    cases = [Case(f"Lu/empty/{shape}", "Lu", {"input": t(np.zeros(shape))}, launches=False)
             for shape in ([0, 0], [2, 0, 0], [0, 3, 3])]
    cases += [
        Case("Lu/bad/rank1", "Lu", {"input": t([1.0, 2.0])},
             expect_error=Raises("InvalidArgumentError", "Input tensor must have rank >= 2, got 1")),
        Case("Lu/bad/not_square", "Lu", {"input": t(np.ones([2, 3]))},
             expect_error=Raises("InvalidArgumentError", "Input matrix must be square")),
    ]
    kvu.check(cases)
