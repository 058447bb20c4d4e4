"""A compound case (a function of kvu_functions.py) passes only when the kernels of its op under
test ran on the device, as the stand-in's trace shows; launches of its other ops do not count."""
import numpy as np

from kvu_tester import Case, judge, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_A = t(np.arange(9.0).reshape(3, 3) % 4 + np.eye(3) * 5)


def test_a_compound_case_must_run_the_kernels_it_names(kvu):
    cases = [
        Case("own", "lu_properties", {"a": _A}, atol=1e-5),
        Case("kernel_and_node", "lu_properties", {"a": _A}, atol=1e-5,
             runs=["gemm 'MatMul'", "argmax_fwd 'Lu'"]),
        # Ran, but as another node: the node's name must match too.
        Case("other_node", "lu_properties", {"a": _A}, atol=1e-5, runs=["argmax_fwd 'MatMul'"]),
        Case("absent_kernel", "lu_properties", {"a": _A}, atol=1e-5, runs=["'Qr'"]),
        # A stem does not match a longer kernel name.
        Case("stem_only", "lu_properties", {"a": _A}, atol=1e-5, runs=["argmax"]),
        Case("names_nothing", "lu_properties", {"a": _A}, atol=1e-5, runs=[]),
    ]
    results = kvu.run(cases)
    verdicts = {c.name: judge(c, results[c.name]) for c in cases}
    assert verdicts["own"] is None and verdicts["kernel_and_node"] is None, verdicts
    for name, missing in (("other_node", "argmax_fwd 'MatMul'"), ("absent_kernel", "'Qr'"),
                          ("stem_only", "argmax")):
        assert verdicts[name].startswith(f"[{missing!r}] did not run on the device"), verdicts
    assert verdicts["names_nothing"].startswith(
        "a compound case must name the kernels it runs on the device"), verdicts
    # The list the function itself names, sent back with the outcome.
    assert results["own"]["must_run"] == ["'Lu'"]
