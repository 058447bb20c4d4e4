"""MatrixTriangularSolve on KVU against TensorFlow's CPU kernel (kvu_tester.py): the four
lower/adjoint pairs, batch broadcasting, bfloat16 (solved in float32 on the device, judged
against the CPU's float32 solve of the same rounded inputs) and the refusals.
"""
import numpy as np

from kvu_tester import Case, Raises, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_RNG = np.random.RandomState(3)


def _matrix(shape):
    """Well-conditioned matrices: a dominant diagonal in both triangles."""
    n = shape[-1]
    return _RNG.uniform(-1, 1, shape) + 2 * n * np.eye(n)


def _case(name, a_shape, b_shape, lower, adjoint, dtype="float32"):
    extra = ({"oracle": ("bfloat16", "float32"), "ulps": 2} if dtype == "bfloat16"
             else {"atol": 1e-5})
    return Case(f"MatrixTriangularSolve/{name}/{dtype}/{int(lower)}{int(adjoint)}",
                "MatrixTriangularSolve",
                {"matrix": t(_matrix(a_shape), dtype), "rhs": t(_RNG.uniform(-1, 1, b_shape), dtype)},
                {"lower": lower, "adjoint": adjoint}, **extra)


def test_triangular_solve_equals_cpu_over_orientations_and_shapes(kvu):
    cases = []
    for lower in (True, False):
        for adjoint in (False, True):
            for name, a, b in [("small", [4, 4], [4, 3]), ("one", [1, 1], [1, 2]),
                               ("batch", [2, 3, 3], [2, 3, 5]),
                               ("broadcast", [3, 3], [2, 3, 4]),
                               ("broadcast_both", [2, 1, 3, 3], [1, 2, 3, 2])]:
                cases.append(_case(name, a, b, lower, adjoint))
            cases.append(_case("small", [4, 4], [4, 3], lower, adjoint, "bfloat16"))
    cases.append(Case("MatrixTriangularSolve/empty", "MatrixTriangularSolve",
                      {"matrix": t(_matrix([3, 3])), "rhs": t(np.zeros([3, 0]))}, launches=False))
    kvu.check(cases)


def test_triangular_solve_refuses_bad_shapes_like_the_cpu(kvu):
    z = lambda *s: t(np.ones(s))  # noqa: E731
    kvu.check([
        Case("MatrixTriangularSolve/square", "MatrixTriangularSolve",
             {"matrix": z(2, 3), "rhs": z(2, 1)},
             expect_error=Raises("InvalidArgumentError",
                                 "In[0] matrices in the last dimensions must be square (3 =/= 2)")),
        Case("MatrixTriangularSolve/batch", "MatrixTriangularSolve",
             {"matrix": z(2, 3, 3), "rhs": z(3, 3, 4)},
             expect_error=Raises("InvalidArgumentError",
                                 "In[0] and In[1] must have compatible batch dimensions: [2,3,3]")),
        Case("MatrixTriangularSolve/rank", "MatrixTriangularSolve",
             {"matrix": z(3), "rhs": z(3, 1)},
             expect_error=Raises("InvalidArgumentError", "In[0] ndims must be >= 2: 1")),
        Case("MatrixTriangularSolve/rhs_rows", "MatrixTriangularSolve",
             {"matrix": z(3, 3), "rhs": z(4, 2)},
             error=Raises(
                 "InvalidArgumentError", "In[0] mismatch In[1] shape: 3 vs. 4: [3,3] [4,2]"),
            cpu_error=Raises("InvalidArgumentError",
                             "In[0] mismatch In[1] shape: 3 vs. 4: [3,3] [4,2] 1 0")),
    ])
