"""LSTM and GRU block cells on KVU against TensorFlow's CPU kernels (kvu_tester.py).

Each op call is one launch on the device: the whole cell, or the whole sequence unrolled over
seq_len_max steps, is one recipe. The sequence ops also run inside tf.function with a loss and
its gradients (BlockLSTMGrad/V2 through TensorFlow's gradient), clustering on and off.

The CPU leaves the rows of i, f, o, ci and co from seq_len_max on unwritten, so rows past it
are compared for cs, h and the gradients only; KVU writes zeros there, checked against NumPy.
"""
import numpy as np
import pytest

from kvu_tester import Case, Raises, kernel_def, t
from kvu_tester import kvu  # noqa: F401 (the fixture)

_RNG = np.random.RandomState(45)
# Recurrences accumulate rounding differently from the CPU's fused loops (a loss and its sums
# of gradients over a sequence more so: there, 64 ulps).
_ATOL = 2e-6
T, B, I, C = 4, 2, 3, 4
_CELL_ATTRS = [(peephole, clip) for peephole in (False, True) for clip in (0.0, 3.0)]


@pytest.fixture(autouse=True)
def _same_inputs_whatever_the_test_order():
    _RNG.seed(45)


def _u(*shape, scale=1.0):
    return t(_RNG.uniform(-scale, scale, shape))


def _gate(*shape):
    return t(_RNG.uniform(0.05, 0.95, shape))


def _weights(batch=B, inputs=I, cell=C):
    # Cell states past 3 with forget gates near 1: the clip at 3 bites in every step.
    return {"cs_prev": _u(batch, cell, scale=5.0), "h_prev": _u(batch, cell),
            "w": _u(inputs + cell, 4 * cell, scale=1.5), "wci": _u(cell), "wcf": _u(cell),
            "wco": _u(cell), "b": _u(4 * cell)}


def _sequence_inputs(seq_len_max, timelen=T):
    return {"seq_len_max": t(seq_len_max, "int64"), "x": _u(timelen, B, I, scale=2.0),
            **_weights()}


def _forward_results(timelen=T):
    return {k: _gate(timelen, B, C) if k in ("i", "f", "o") else _u(timelen, B, C)
            for k in ("i", "cs", "f", "o", "ci", "co", "h")}


def _one_launch_each(kvu, cases):
    results = kvu.check(cases)
    launches = {c.name: results[c.name]["launches"] for c in cases}
    assert all(n == 1 for n in launches.values()), launches


def test_lstm_block_cell_and_its_gradient_equal_cpu_in_one_launch(kvu):
    cases = []
    for peephole, clip in _CELL_ATTRS:
        tag = f"peephole{int(peephole)}/clip{clip:g}"
        cases.append(Case(f"LSTMBlockCell/{tag}", "LSTMBlockCell",
                          {"x": _u(B, I, scale=2.0), **_weights()},
                          {"use_peephole": peephole, "cell_clip": clip, "forget_bias": 1.0},
                          atol=_ATOL))
        grad_inputs = {"x": _u(B, I), **_weights(),
                       **{k: _gate(B, C) for k in ("i", "f", "o")},
                       **{k: _u(B, C) for k in ("cs", "ci", "co")},
                       "cs_grad": _u(B, C), "h_grad": _u(B, C)}
        cases.append(Case(f"LSTMBlockCellGrad/{tag}", "LSTMBlockCellGrad", grad_inputs,
                          {"use_peephole": peephole}, atol=_ATOL))
    # Without peepholes an infinite cell state reaches no gate: i and f stay finite.
    weights = _weights()
    weights["cs_prev"]["tensor"][0, 1] = np.inf
    weights["cs_prev"]["tensor"][1, 2] = -np.inf
    cases.append(Case("LSTMBlockCell/infinite_state", "LSTMBlockCell",
                      {"x": _u(B, I), **weights},
                      {"use_peephole": False, "cell_clip": 0.0, "forget_bias": 1.0},
                      atol=_ATOL))
    _one_launch_each(kvu, cases)


def test_block_lstm_and_gradients_over_the_whole_sequence_equal_cpu_in_one_launch(kvu):
    cases = []
    for op in ("BlockLSTM", "BlockLSTMV2"):
        for peephole, clip in _CELL_ATTRS:
            tag = f"{op}/peephole{int(peephole)}/clip{clip:g}"
            attrs = {"use_peephole": peephole, "cell_clip": clip}
            if op == "BlockLSTM":
                attrs["forget_bias"] = 1.0
            cases.append(Case(tag, op, _sequence_inputs(T), attrs, atol=_ATOL))
            grad_op = op.replace("BlockLSTM", "BlockLSTMGrad")
            grad_inputs = {**_sequence_inputs(T), **_forward_results(),
                           "cs_grad": _u(T, B, C), "h_grad": _u(T, B, C)}
            cases.append(Case(tag.replace(op, grad_op), grad_op, grad_inputs,
                              {"use_peephole": peephole}, atol=_ATOL))
    _one_launch_each(kvu, cases)


def test_sequence_losses_and_gradients_in_function_equal_cpu_clustered_and_not(kvu):
    """seq_len_max = time length, 2 of 4 (rows 2 and 3 of cs, h and x's gradient are zero) and
    0 (everything zero, no step), each followed by a call of the same function over the whole
    time length."""
    cases = []
    for op in ("BlockLSTM", "BlockLSTMV2"):
        for n in (T, 2, 0):
            for clustered in (True, False):
                attrs = {"op": op, "clustered": clustered, "use_peephole": n != 2,
                         "cell_clip": 3.0}
                if op == "BlockLSTM":
                    attrs["forget_bias"] = 1.0
                cases.append(Case(f"{op}/len{n}/clustered{int(clustered)}",
                                  "block_lstm_loss_in_function", _sequence_inputs(n), attrs,
                                  ulps=64, atol=1e-5))
    results = kvu.check(cases)
    for case in cases:
        n = case.inputs["seq_len_max"]["tensor"]
        kvu_out = results[case.name]["kvu"][1][:11]  # the seq_len_max call; then the full one
        cs, h, x_grad = kvu_out[0]["value"], kvu_out[1]["value"], kvu_out[3]["value"]
        for name, rows in (("cs", cs[n:]), ("h", h[n:]), ("x_grad", x_grad[n:])):
            assert not np.any(rows), f"{case.name}: {name} rows from {n} on are not zero"
        if n == 0:
            assert all(not np.any(o["value"]) for o in kvu_out[3:]), case.name


def test_sequence_forward_rows_past_seq_len_max_are_zero_on_every_output(kvu):
    # The CPU leaves these rows unwritten: NumPy's zeros are the expectation.
    inputs = _sequence_inputs(2)
    arrays = {k: np.asarray(v["tensor"], np.float32 if k != "seq_len_max" else np.int64)
              for k, v in inputs.items()}
    for op in ("BlockLSTM", "BlockLSTMV2"):
        attrs = {"use_peephole": True, "cell_clip": 0.0}
        if op == "BlockLSTM":
            attrs["forget_bias"] = 1.0
        got = kvu.call("kvu_raw_op", op, arrays, attrs)
        assert got[0] == "ok", got
        for k, out in enumerate(got[1]):
            assert out.shape == (T, B, C), (op, k, out.shape)
            assert not np.any(out[2:]), f"{op} output {k}: rows 2 and 3 are not zero"
            assert np.all(np.isfinite(out[:2])) and np.any(out[:2]), (op, k)


def test_seq_len_max_outside_the_time_length_is_refused_before_any_step(kvu):
    # TensorFlow's CPU kernel aborts the process on a seq_len_max past the time length, so KVU
    # runs alone here.
    for op, extra in (("BlockLSTM", {"forget_bias": 1.0}), ("BlockLSTMV2", {}),
                      ("BlockLSTMGrad", None), ("BlockLSTMGradV2", None)):
        for n in (5, -1):
            inputs = {k: np.asarray(v["tensor"], np.float32)
                      for k, v in _sequence_inputs(0).items() if k != "seq_len_max"}
            inputs["seq_len_max"] = np.int64(n)
            attrs = {"use_peephole": False}
            if extra is not None:
                attrs.update(cell_clip=0.0, **extra)
            else:
                inputs.update({k: np.asarray(v["tensor"], np.float32)
                               for k, v in _forward_results().items()})
                inputs["cs_grad"] = inputs["h_grad"] = np.zeros((T, B, C), np.float32)
            got = kvu.call("kvu_raw_op", op, inputs, attrs)
            assert got[:2] == ["error", "InvalidArgumentError"], (op, n, got)
            assert f"seq_len_max must be in [0, 4] (the time length), got {n}" in got[2], got


def test_lstm_shape_checks_give_their_messages(kvu):
    # Two of the device's size messages name dims() where the CPU kernel says dim_size().
    cell = {"x": _u(2, 5), **_weights(2, 5, 4)}
    seq = {**_sequence_inputs(T)}
    cases = [
        Case("LSTMBlockCell/w_columns", "LSTMBlockCell", {**cell, "w": _u(9, 15)},
             {"use_peephole": False, "cell_clip": 0.0, "forget_bias": 1.0},
             error=Raises("InvalidArgumentError", "w.dims(1) != cell_size * 4: 15 vs. 16"),
             cpu_error=Raises("InvalidArgumentError", "w.dim_size(1) != cell_size * 4: 15 vs. 16")),
        Case("LSTMBlockCell/cs_prev_batch", "LSTMBlockCell", {**cell, "cs_prev": _u(3, 4)},
             {"use_peephole": False, "cell_clip": 0.0, "forget_bias": 1.0},
             expect_error=Raises("InvalidArgumentError", "cs_prev.dims(0) != batch_size: 3 vs. 2")),
        Case("BlockLSTM/wci_size", "BlockLSTM", {**seq, "wci": _u(5)},
             {"use_peephole": True, "cell_clip": 0.0, "forget_bias": 1.0},
             error=Raises("InvalidArgumentError", "wci.dims(0) != cell_size: 5 vs. 4"),
             cpu_error=Raises("InvalidArgumentError", "wci.dim_size(0) != cell_size: 5 vs. 4")),
        Case("BlockLSTM/x_rank", "BlockLSTM", {**seq, "x": _u(B, I)},
             {"use_peephole": True, "cell_clip": 0.0, "forget_bias": 1.0},
             expect_error=Raises("InvalidArgumentError", "x must be 3D")),
        Case("BlockLSTMGrad/w_rows", "BlockLSTMGrad",
             {**seq, "w": _u(I + C + 1, 4 * C), **_forward_results(),
              "cs_grad": _u(T, B, C), "h_grad": _u(T, B, C)}, {"use_peephole": False},
             expect_error=Raises("InvalidArgumentError", "w matrix rows don't match: 7 vs. 8")),
    ]
    kvu.check(cases)


def _gru_inputs(batch=2, inputs=5, cell=4):
    return {"x": _u(batch, inputs), "h_prev": _u(batch, cell),
            "w_ru": _u(inputs + cell, 2 * cell), "w_c": _u(inputs + cell, cell),
            "b_ru": _u(2 * cell), "b_c": _u(cell)}


def _gru_grad_inputs(batch=2, inputs=5, cell=4):
    return {**_gru_inputs(batch, inputs, cell), "r": _gate(batch, cell), "u": _gate(batch, cell),
            "c": _u(batch, cell), "d_h": _u(batch, cell)}


def test_gru_block_cell_and_its_gradient_equal_cpu_in_one_launch(kvu):
    cases = []
    for name, (batch, inputs, cell) in (("2x5x4", (2, 5, 4)), ("3x1x6", (3, 1, 6))):
        cases.append(Case(f"GRUBlockCell/{name}", "GRUBlockCell",
                          _gru_inputs(batch, inputs, cell), atol=_ATOL))
        cases.append(Case(f"GRUBlockCellGrad/{name}", "GRUBlockCellGrad",
                          _gru_grad_inputs(batch, inputs, cell), atol=_ATOL))
    _one_launch_each(kvu, cases)


def test_gru_shape_checks_give_tensorflows_messages(kvu):
    rows = [
        ("GRUBlockCell", "h_prev", _u(3, 4), "h_prev.dims(0) != batch_size: 3 vs. 2"),
        ("GRUBlockCell", "w_ru", _u(9, 7), "w_ru.dim_size(1) != cell_size * 2: 7 vs. 8"),
        ("GRUBlockCell", "b_ru", _u(1, 8), "b_ru.dim_size(0) != cell_size * 2: 1 vs. 8"),
        ("GRUBlockCellGrad", "c", _u(2, 3), "c.dims(1) != cell_size: 3 vs. 4"),
        ("GRUBlockCellGrad", "h_prev", _u(3, 4), "h_prev.dims(0) != batch_size: 3 vs. 2"),
    ]
    cases = []
    for op, name, bad, message in rows:
        inputs = _gru_inputs() if op == "GRUBlockCell" else _gru_grad_inputs()
        cases.append(Case(f"{op}/{name}", op, {**inputs, name: bad},
                          expect_error=Raises("InvalidArgumentError", message)))
    kvu.check(cases)


def test_single_step_cells_in_function_equal_cpu_clustered_and_not(kvu):
    rows = [
        ("LSTMBlockCell", {"x": _u(B, I, scale=2.0), **_weights(), "use_peephole": True,
                           "cell_clip": 3.0, "forget_bias": 1.0}),
        ("LSTMBlockCellGrad", {"x": _u(B, I), **_weights(),
                               **{k: _gate(B, C) for k in ("i", "f", "o")},
                               **{k: _u(B, C) for k in ("cs", "ci", "co")},
                               "cs_grad": _u(B, C), "h_grad": _u(B, C), "use_peephole": True}),
        ("GRUBlockCell", _gru_inputs()),
        ("GRUBlockCellGrad", _gru_grad_inputs()),
    ]
    cases = []
    for op, arguments in rows:
        inputs = {k: v for k, v in arguments.items() if isinstance(v, dict)}
        attrs = {k: v for k, v in arguments.items() if not isinstance(v, dict)}
        for clustered in (True, False):
            cases.append(Case(f"{op}/clustered{int(clustered)}", "raw_op_in_function", inputs,
                              {"op": op, "clustered": clustered, **attrs}, atol=_ATOL))
    kvu.check(cases)


def test_empty_batches_and_sequences(kvu):
    """Outputs without elements are set without a launch; an empty time axis leaves the sequence
    gradient's weight gradients with elements, which the device refuses."""
    cell_attrs = {"use_peephole": False, "cell_clip": 0.0, "forget_bias": 1.0}
    empty_seq = {"seq_len_max": t(0, "int64"), "x": _u(0, B, I), **_weights()}
    cases = [
        Case("LSTMBlockCell/batch0", "LSTMBlockCell", {"x": _u(0, I), **_weights(0)}, cell_attrs,
             launches=False),
        Case("BlockLSTM/time0", "BlockLSTM", empty_seq, cell_attrs, launches=False),
        Case("BlockLSTM/batch0", "BlockLSTM",
             {"seq_len_max": t(2, "int64"), "x": _u(2, 0, I), **_weights(0)}, cell_attrs,
             launches=False),
        Case("GRUBlockCell/batch0", "GRUBlockCell", _gru_inputs(batch=0), launches=False),
        Case("GRUBlockCellGrad/batch0", "GRUBlockCellGrad", _gru_grad_inputs(batch=0),
             launches=False),
        Case("BlockLSTMGrad/time0", "BlockLSTMGrad",
             {**empty_seq, **_forward_results(0), "cs_grad": _u(0, B, C), "h_grad": _u(0, B, C)},
             {"use_peephole": False},
             error=Raises("UnimplementedError", "BlockLSTMGrad with an empty input and outputs "
                          "with elements is not supported on KVU")),
    ]
    kvu.check(cases)


def test_inputs_of_too_low_rank_are_refused_not_read_past_their_dimensions(kvu):
    # The size checks come before the rank checks; a missing dimension reads as -1. KVU alone:
    # the CPU kernels read such dimensions unchecked.
    z = lambda *s: np.zeros(s, np.float32)  # noqa: E731
    lstm = {"cs_prev": z(2, 4), "h_prev": z(2, 4), "w": z(7, 16), "wci": z(4), "wcf": z(4),
            "wco": z(4), "b": z(16)}
    gru = {"h_prev": z(2, 4), "w_ru": z(7, 8), "w_c": z(7, 4), "b_ru": z(8), "b_c": z(4)}
    attrs = {"use_peephole": False, "cell_clip": 0.0, "forget_bias": 1.0}
    rows = [
        ("LSTMBlockCell", {**lstm, "x": z(3)}, attrs, "cs_prev.dims(0) != batch_size: 2 vs. 3"),
        ("LSTMBlockCell", {**lstm, "x": z(2, 3), "b": z(16, 1)}, attrs,
         "b_tensor must be rank 1 but is rank 2."),
        ("GRUBlockCell", {**gru, "x": z(2)}, {},
         "w_ru.dim_size(0) != input_size + cell_size: 7 vs. 3"),
        ("GRUBlockCell", {**gru, "x": z(2, 3), "b_ru": z(8, 1)}, {},
         "Rank of b_ru must be 12 vs. 1"),
    ]
    for op, inputs, op_attrs, message in rows:
        got = kvu.call("kvu_raw_op", op, inputs, op_attrs)
        assert got[:2] == ["error", "InvalidArgumentError"] and message in got[2], (op, got)


def test_cell_kernels_are_float32_and_the_sequence_length_is_read_on_the_host(kvu):
    cells = ["LSTMBlockCell", "LSTMBlockCellGrad", "GRUBlockCell", "GRUBlockCellGrad"]
    sequences = ["BlockLSTM", "BlockLSTMV2", "BlockLSTMGrad", "BlockLSTMGradV2"]
    found = kvu.call("registered_kvu_kernels", cells + sequences)
    for op in cells + sequences:
        host = ["seq_len_max"] if op in sequences else []
        assert found[op] == [kernel_def(op, [("T", ["DT_FLOAT"])], host)], (op, found[op])
