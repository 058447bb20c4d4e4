"""The KVU tester's judgement and its recovery from a worker that dies (kvu_tester.py)."""
import numpy as np
import pytest

from kvu_tester import Case, KvuTester, KvuWorker, Raises, WorkerDied, judge, t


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


@pytest.mark.parametrize("case,cpu,kvu,ok", [
    (Case("e", "A"), _ERR, _ERR, True),
    (Case("e", "A"), _ERR, _OK, False),
    (Case("e", "A"), _ERR, ["error", "UnimplementedError", _ERR[2]], False),
    (Case("e", "A", same_message=True), _ERR, ["error", _ERR[1], "Incompatible"], False),
    (Case("e", "A", error=Raises("UnimplementedError", "rank")), _OK,
     ["error", "UnimplementedError", "unsupported rank"], True),
    (Case("e", "A", error=Raises("UnimplementedError", "rank")), _OK, _OK, False),
    (Case("e", "A", error=Raises("UnimplementedError", "rank")), _OK,
     ["error", "UnimplementedError", "other"], False),
])
def test_judgement_of_errors(case, cpu, kvu, ok):
    result = {"cpu": cpu, "kvu": kvu, "launches": 0, "nodes": 0}
    assert (judge(case, result) is None) == ok, judge(case, result)


def test_a_dead_worker_fails_the_running_request_and_is_replaced():
    with KvuTester(KvuWorker()) as tester:
        with pytest.raises(WorkerDied) as died:
            tester.check([Case("fine", "AddV2", {"x": t([1.0]), "y": t([2.0])}),
                          Case("crashing case", "abort_process", {"x": t([1.0])})])
        # The stderr tail names the case that was running.
        assert "kvu_worker: case crashing case" in str(died.value)
        tester.check([Case("after", "AddV2", {"x": t([1.0]), "y": t([2.0])})])
