"""Faults of the stand-in device end in clean TensorFlow errors, and the device goes on.

Each fault switch of the stand-in (KVUSIM_FAIL_LAUNCH refused at enqueue or failed later on the
stream with "@async", KVUSIM_FAIL_COMPILE, KVUSIM_FAIL_COPY per direction) is set in the
environment of a fresh interpreter, as a user would set it. The script turns the fault off
through the control API while it builds its inputs, lets the environment's switch act on an eager
op and on a variable update, then turns it off again: the error class is the expected one, the
process lives on, the variable holds its old value, its update or a clear error (never other
bytes), and the next op computes the right values on the device. Soft device placement is off
and the stand-in's counters show that the next op ran on the device.

Rows for tf.function come once functions are compiled into clusters.
"""
import json
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, grouped_scenarios, run_python, runtime_path, scenario_result

_PRELUDE = """
import ctypes, json, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
_runtime = ctypes.CDLL(sys.argv[2])
KIND = sys.argv[3]
KVU = "/device:KVU:0"

def fault_off():
    assert _runtime.kvusim_set_fault(KIND.encode(), b"") == 0

def fault_from_environment():
    assert _runtime.kvusim_set_fault(KIND.encode(), None) == 0

def val(t):
    return t.numpy().tolist()

def attempt(fn):
    try:
        return ["ok", fn()]
    except tf.errors.OpError as e:
        return ["error", type(e).__name__, e.message]

fault_off()
with tf.device(KVU):
    x = tf.constant([4.0, -2.0, 0.5, 3.0])
    v = tf.Variable([1.0, 2.0, 3.0, 4.0])
    new_value = tf.constant([5.0, 6.0, 7.0, 8.0])
fault_from_environment()
"""

# Run in order in one interpreter; the fault acts during the first two.
_SCENARIOS = {
    # An eager chain taking every road: a copy to the device, compiled launches, a copy inside the
    # device (Snapshot of a tensor still held keeps its input) and the copy back.
    "eager_op": """
        with tf.device(KVU):
            return attempt(lambda: val(tf.raw_ops.Snapshot(
                input=tf.nn.relu(tf.constant([1.0, 2.0, -3.0, 0.25]) * 2.0 - 1.0))))
    """,
    # The update (its own kind per row), then reads of the variable while the fault acts, once it
    # is off, and after a fresh assignment.
    "variable_update": """
        with tf.device(KVU):
            if UPDATE == "assign_add":
                updated = attempt(lambda: v.assign_add(tf.constant([10.0, 10.0, 10.0, 10.0]))
                                  is not None)
            else:  # copies the value into the variable's buffer
                updated = attempt(lambda: v.assign(new_value) is not None)
            read_with_fault = attempt(lambda: val(v.read_value()))
            fault_off()
            read = attempt(lambda: val(v.read_value()))
            v.assign(tf.constant([-1.0, -2.0, -3.0, -4.0]))
            reassigned = val(v.read_value())
        return {"updated": updated, "read_with_fault": read_with_fault, "read": read,
                "reassigned": reassigned, "device": v.handle.device}
    """,
    "next_op": """
        fault_off()
        before = device_counters(sys.argv[2])
        with tf.device(KVU):
            y = tf.nn.relu(x * 3.0 - 2.0)
        values = val(y)
        after = device_counters(sys.argv[2])
        return {"values": values, "device": y.device,
                "launches": after.launches - before.launches,
                "failed_items": after.failed_items - before.failed_items}
    """,
}

# Error classes: a refused launch is INTERNAL, as the launcher reports any launch error; a
# failed compilation FAILED_PRECONDITION; a refused copy DATA_LOSS, the transfer's own fault. A
# launch that fails later on the device is INTERNAL too: it is the same fault as a refused launch,
# only found when its outputs are read (TensorFlow's own accelerator devices report kernels that
# fail asynchronously as internal errors too); DATA_LOSS would blame the copy that found it.
_OLD = [1.0, 2.0, 3.0, 4.0]
_ADDED = [11.0, 12.0, 13.0, 14.0]
_NEW = [5.0, 6.0, 7.0, 8.0]
_ROWS = {
    # id: (environment, control-API kind, eager error, variable update, its error,
    #      read while the fault acts, read once it is off)
    "launch_refused": ({"KVUSIM_FAIL_LAUNCH": "*"}, "launch", "InternalError",
                       "assign_add", "InternalError", _OLD, _OLD),
    # A launch that writes a variable is waited for: its failure on the stream fails the update,
    # and the variable keeps its value.
    "launch_failed_on_stream": ({"KVUSIM_FAIL_LAUNCH": "*@async"}, "launch", "InternalError",
                                "assign_add", "InternalError", _OLD, _OLD),
    # The same with every stream item delayed: later launches and the copy back are queued
    # before the first launch has failed, so they are skipped and told on completion.
    "launch_failed_on_stream_delayed": ({"KVUSIM_FAIL_LAUNCH": "*@async",
                                         "KVUSIM_DELAY_US": "300,seed=4"}, "launch",
                                        "InternalError", "assign_add", "InternalError", _OLD,
                                        _OLD),
    "compile": ({"KVUSIM_FAIL_COMPILE": "*"}, "compile", "FailedPreconditionError",
                "assign_add", "FailedPreconditionError", _OLD, _OLD),
    "copy_h2d": ({"KVUSIM_FAIL_COPY": "h2d"}, "copy", "DataLossError",
                 "assign_add", "DataLossError", _OLD, _OLD),
    "copy_d2h": ({"KVUSIM_FAIL_COPY": "d2h"}, "copy", "DataLossError",
                 "assign_add", None, "DataLossError", _ADDED),
    # An eager variable keeps TensorFlow's assignment even with TF_REWRITE_VARIABLES (no graph
    # orders its accesses): it takes over the value's buffer, and no copy inside the device can
    # fail it.
    "copy_d2d": ({"KVUSIM_FAIL_COPY": "d2d", "TF_REWRITE_VARIABLES": "1"}, "copy",
                 "DataLossError", "assign", None, _NEW, _NEW),
}


def _expect_read(got, expected):
    if isinstance(expected, list):
        assert got == ["ok", expected]
    else:
        assert got[:2] == ["error", expected], got


@pytest.mark.parametrize("row", sorted(_ROWS))
def test_fault_fails_its_op_cleanly_and_the_device_goes_on(plugin, tmp_path, row):
    env, kind, eager_error, update, update_error, read_with_fault, read = _ROWS[row]
    script = (_PRELUDE + COUNTERS_PRELUDE + f"UPDATE = {update!r}\n"
              + grouped_scenarios({k: textwrap.dedent(b) for k, b in _SCENARIOS.items()}))
    done = run_python(script, plugin, runtime_path(), kind, env=env, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr[-6000:]
    results = json.loads(done.stdout.strip().splitlines()[-1])

    eager = scenario_result(results, "eager_op")
    assert eager[:2] == ["error", eager_error], eager
    if row == "launch_failed_on_stream":
        # The error names the first launch of the chain, which failed, not the operation that
        # found the failure nor the launches skipped after it.
        assert "graph::launch of recipe Mul_" in eager[2], eager
        assert "failed on the device" in eager[2], eager
    elif row.startswith("launch_failed_on_stream"):
        # With delayed streams, work queued behind the failed launch on another stream (a copy
        # within the device) can reach the completion queue first and be reported as the cause.
        # Either way the error is the device's failure, never a result.
        assert "failed on the device" in eager[2], eager

    var = scenario_result(results, "variable_update")
    assert var["device"].endswith("device:KVU:0")
    if update_error is None:
        assert var["updated"] == ["ok", True]
    else:
        assert var["updated"][:2] == ["error", update_error], var["updated"]
    _expect_read(var["read_with_fault"], read_with_fault)
    _expect_read(var["read"], read)
    assert var["reassigned"] == [-1.0, -2.0, -3.0, -4.0]

    after = scenario_result(results, "next_op")
    expected = np.maximum(np.array([4.0, -2.0, 0.5, 3.0], np.float32) * 3 - 2, 0).tolist()
    assert after["values"] == expected
    assert after["device"].endswith("device:KVU:0")
    assert after["launches"] >= 1
    assert after["failed_items"] == 0
