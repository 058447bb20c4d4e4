"""The KVU tester's judgement and its recovery from a worker that dies (kvu_tester.py)."""
import numpy as np
import pytest

from kvu_tester import Case, KvuTester, KvuWorker, Raises, WorkerDied, judge, t
from kvu_tester import kvu  # noqa: F401 (the fixture)


def _result(cpu, kvu, dtype="float32", device="/device:KVU:0", launched=1):
    def out(v, dev):
        return ["ok", [{"dtype": dtype, "value": np.asarray(v, np.float32 if dtype in (
            "float32", "bfloat16") else dtype), "device": dev}]]
    return {"cpu": out(cpu, "/device:CPU:0"), "kvu": out(kvu, device), "launches": launched,
            "nodes": launched}


_ONE = np.float32(1.0)
_TWO_ULPS = np.nextafter(np.nextafter(_ONE, 2), 2)


@pytest.mark.parametrize("case,result,ok", [
    (Case("a", "A"), _result([1.0], [_TWO_ULPS]), True),
    (Case("a", "A"), _result([1.0], [1.0 + 6e-7]), False),  # 5 ulps
    (Case("a", "A", ulps=5), _result([1.0], [1.0 + 6e-7]), True),
    (Case("a", "A", atol=1e-6), _result([1e-3], [1e-3 + 5e-7]), True),
    (Case("a", "A"), _result([np.nan], [np.nan]), True),
    (Case("a", "A"), _result([1.0], [np.nan]), False),
    (Case("a", "A"), _result([np.inf], [-np.inf]), False),
    (Case("a", "A"), _result([np.inf], [3.4e38]), False),
    (Case("a", "A"), _result([0.0], [-0.0]), True),
    (Case("a", "A", zero_sign=True), _result([0.0], [-0.0]), False),
    (Case("a", "A"), _result([1.0], [1.0078125], "bfloat16"), True),  # 1 bfloat16 ulp
    (Case("a", "A"), _result([1.0], [1.015625], "bfloat16"), False),
    (Case("a", "A"), _result([3], [4], "int32"), False),
    (Case("a", "A"), _result([1.0], [1.0], device="/device:CPU:0"), False),
    (Case("a", "A"), _result([1.0], [1.0], launched=0), False),
    (Case("a", "A", launches=False), _result([1.0], [1.0], launched=1), False),
    (Case("a", "A", launches=False), _result([1.0], [1.0], launched=0), True),
])
def test_judgement_of_results(case, result, ok):
    assert (judge(case, result) is None) == ok, judge(case, result)


_ERR = ["error", "InvalidArgumentError", "Incompatible shapes: [2] vs. [3] [Op:AddV2]"]
_OK = _result([1.0], [1.0])["cpu"]
_RANK = Raises("UnimplementedError", "rank")
_SHAPES = Raises("InvalidArgumentError", "Incompatible shapes")


@pytest.mark.parametrize("case,cpu,kvu,ok", [
    # An error on a row that does not expect one fails it, however alike the two are.
    (Case("e", "A"), _ERR, _ERR, False),
    (Case("e", "A"), _ERR, _OK, False),
    (Case("e", "A"), _OK, _ERR, False),
    (Case("e", "A", expect_error=_SHAPES), _ERR, _ERR, True),
    (Case("e", "A", expect_error=_SHAPES), _ERR, _OK, False),
    (Case("e", "A", expect_error=_SHAPES), _OK, _ERR, False),
    (Case("e", "A", expect_error=_SHAPES), _ERR, ["error", "UnimplementedError", _ERR[2]], False),
    (Case("e", "A", expect_error=Raises("InvalidArgumentError", "rank")), _ERR, _ERR, False),
    # The fragment must be in each device's message; every fragment of the row counts.
    (Case("e", "A", expect_error=_SHAPES), _ERR, ["error", _ERR[1], "Incompatible"], False),
    (Case("e", "A", expect_error=_SHAPES), ["error", _ERR[1], "Incompatible"], _ERR, False),
    (Case("e", "A", expect_error=Raises("InvalidArgumentError", "Incompatible shapes",
                                        "[2] vs. [3]")), _ERR, _ERR, True),
    (Case("e", "A", expect_error=Raises("InvalidArgumentError", "Incompatible shapes",
                                        "[3] vs. [2]")), _ERR, _ERR, False),
    (Case("e", "A", error=_RANK), _OK, ["error", "UnimplementedError", "unsupported rank"], True),
    (Case("e", "A", error=_RANK), _OK, _OK, False),
    (Case("e", "A", error=_RANK), _OK, ["error", "UnimplementedError", "other"], False),
    # KVU's own refusal: the CPU must run, or refuse as the row states.
    (Case("e", "A", error=_RANK), _ERR, ["error", "UnimplementedError", "rank"], False),
    (Case("e", "A", error=_RANK, cpu_error=_SHAPES), _ERR,
     ["error", "UnimplementedError", "rank"], True),
])
def test_judgement_of_errors(case, cpu, kvu, ok):
    result = {"cpu": cpu, "kvu": kvu, "launches": 0, "nodes": 0}
    assert (judge(case, result) is None) == ok, judge(case, result)


def _none():
    return {"dtype": None, "value": None, "device": None}


def test_a_none_output_matches_only_none():
    tensor = _result([1.0], [1.0])
    both_none = {"cpu": ["ok", tensor["cpu"][1] + [_none()]],
                 "kvu": ["ok", tensor["kvu"][1] + [_none()]], "launches": 1, "nodes": 1}
    assert judge(Case("n", "A"), both_none) is None
    kvu_none = {**tensor, "kvu": ["ok", [_none()]]}
    assert "None on KVU, a tensor on the CPU" in judge(Case("n", "A"), kvu_none)
    cpu_none = {**tensor, "cpu": ["ok", [_none()]]}
    assert "a tensor on KVU, None on the CPU" in judge(Case("n", "A"), cpu_none)


_X = {"x": t([[1.0, -2.0], [3.0, 4.0]])}
_BAD_SHAPES = {"x": t([1.0, 2.0]), "y": t([1.0, 2.0, 3.0])}


@pytest.mark.parametrize("case,fault", [
    (Case("misspelt op", "Reluu", _X), "CPU raised AttributeError"),
    (Case("misspelt op, refusal expected", "AddV3", _BAD_SHAPES, expect_error=_SHAPES),
     "KVU raised AttributeError"),
    (Case("misspelt input, refusal expected", "AddV2", {"x": _BAD_SHAPES["x"],
                                                        "z": _BAD_SHAPES["y"]},
          expect_error=_SHAPES), "KVU raised TypeError"),
    (Case("wrong attribute name, refusal expected", "AddV2", _BAD_SHAPES, {"TT": 1},
          expect_error=_SHAPES), "KVU raised TypeError"),
    (Case("wrong attribute name", "LeakyRelu", {"features": _X["x"]}, {"alpa": 0.5}),
     "CPU raised TypeError"),
    (Case("wrong refusal reason", "AddV2", _BAD_SHAPES,
          expect_error=Raises("InvalidArgumentError", "must be a matrix")),
     "KVU raised InvalidArgumentError"),
    # A gradient row whose op gives a tuple: a wrong second row must not go unseen.
    (Case("dropped output", "Unpack", {"value": t([[1.0, 2.0], [3.0, 4.0]])}, {"num": 2},
          grad=["value"], dy=[t([1.0, 1.0]), t([2.0, 2.0])]),
     None),
])
def test_a_faulty_row_fails(kvu, case, fault):
    result = kvu.run([case])[case.name]
    problem = judge(case, result)
    if fault is not None:
        assert problem is not None and fault in problem, problem
        return
    # Every output of a tuple is compared: a wrong second output fails the row.
    assert problem is None, problem
    assert len(result["kvu"][1]) == 3  # both rows, the input's gradient
    result["kvu"][1][1] = {**result["kvu"][1][1], "value": result["kvu"][1][1]["value"] + 1}
    assert "output 1:" in judge(case, result)


def test_every_gradient_is_compared(kvu):
    """None gradients and IndexedSlices (densified) are outputs of the row."""
    params, indices = t([[1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]), t([2, 0, 2], "int32")
    case = Case("gather grad", "GatherV2", {"params": params, "indices": indices,
                                            "axis": t(0, "int32")},
                grad=["params", "indices"], dy=t(np.ones([3, 2])))
    result = kvu.check([case])[case.name]
    outs = result["kvu"][1]
    assert len(outs) == 3 and outs[2]["value"] is None
    np.testing.assert_array_equal(outs[1]["value"], [[1, 1], [0, 0], [2, 2]])


def test_a_dead_worker_fails_the_running_request_and_is_replaced():
    with KvuTester(KvuWorker()) as tester:
        with pytest.raises(WorkerDied) as died:
            tester.check([Case("fine", "AddV2", {"x": t([1.0]), "y": t([2.0])}),
                          Case("crashing case", "abort_process", {"x": t([1.0])})])
        # The stderr tail names the case that was running.
        assert "kvu_worker: case crashing case" in str(died.value)
        tester.check([Case("after", "AddV2", {"x": t([1.0]), "y": t([2.0])})])
