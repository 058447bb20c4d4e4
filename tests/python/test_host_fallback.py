"""Work the device cannot take runs on the host through the CPU fallback runtime.

A device kernel whose inputs exceed the device's rank runs its node on the host: its results
are the CPU's, handed back on KVU, without a device launch, and the device variables it uses
are mirrored by host shadows that are copied in and back under the variables' locks.

Each scenario group runs in a fresh interpreter with soft placement off; the stand-in's
counters tell what ran on the device.
"""
import json

import pytest

from conftest import COUNTERS_PRELUDE, grouped_scenarios, run_python, runtime_path, scenario_result

_PRELUDE = """
import json, sys, threading
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
KVU, CPU = "/device:KVU:0", "/device:CPU:0"
RANK6 = (2, 1, 2, 1, 3, 1)

def launches():
    return device_counters(sys.argv[2]).launches

def in_threads(count, work):
    errors = []
    def run(t):
        try:
            work(t)
        except Exception as e:
            errors.append(repr(e))
    pool = [threading.Thread(target=run, args=(t,)) for t in range(count)]
    for p in pool:
        p.start()
    for p in pool:
        p.join()
    return errors
"""


def _run(plugin, bodies, cwd, env=None, helpers=""):
    """Runs the scenarios in one fresh interpreter whose event log goes to cwd/events (its
    sys.argv[3]); returns their results."""
    events = cwd / "events"
    env = dict(env or {}, TF_CAPTURE_RUNTIME_EVENTS_CONFIG=f"dir={events}")
    script = _PRELUDE + COUNTERS_PRELUDE + helpers + grouped_scenarios(bodies)
    out = run_python(script, plugin, runtime_path(), events, env=env, cwd=cwd, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


_SINGLE_NODE = {
    # Threads update one rank-6 variable at once. Each update runs on the host: the shadow is
    # filled from the device variable, updated and copied back while the variable is locked, and
    # the threads' first calls share the kernel's one host executor.
    "concurrent_high_rank_updates": """
        with tf.device(KVU):
            v = tf.Variable(np.zeros(RANK6, np.float32))
        one = tf.constant(np.ones(RANK6, np.float32))
        before = launches()
        errors = in_threads(6, lambda t: [v.assign_add(one) for _ in range(20)])
        with tf.device(KVU):
            final = tf.identity(v)
        return {"errors": errors, "final": sorted(set(final.numpy().ravel().tolist())),
                "device": final.device, "launches": launches() - before}
    """,
    # A high-rank read of a variable through a handle, next to an update of another variable:
    # the read sees the device value and the untouched variable keeps its value.
    "read_and_untouched": """
        with tf.device(KVU):
            a = tf.Variable(np.full(RANK6, 3.0, np.float32))
            b = tf.Variable(np.full(RANK6, 5.0, np.float32))
            a.assign(np.full(RANK6, 4.0, np.float32))
            got = tf.raw_ops.ReadVariableOp(resource=a.handle, dtype=tf.float32)
            b_value = tf.identity(b)
        return {"a": sorted(set(got.numpy().ravel().tolist())), "device": got.device,
                "b": sorted(set(b_value.numpy().ravel().tolist()))}
    """,
}


@pytest.fixture(scope="module")
def single_node(plugin, tmp_path_factory):
    return _run(plugin, _SINGLE_NODE, tmp_path_factory.mktemp("host_single_node"))


def test_concurrent_high_rank_variable_updates_lose_nothing(single_node):
    result = scenario_result(single_node, "concurrent_high_rank_updates")
    assert result["errors"] == []
    assert result["final"] == [120.0]
    assert "KVU" in result["device"]
    assert result["launches"] == 0


def test_high_rank_variable_read_and_untouched_variable(single_node):
    result = scenario_result(single_node, "read_and_untouched")
    assert result["a"] == [4.0]
    assert "KVU" in result["device"]
    assert result["b"] == [5.0]

