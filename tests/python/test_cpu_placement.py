"""Placement passes in a real TensorFlow, soft device placement off:

- ops named in TF_PLACE_ON_CPU (by op type or node name) run on the CPU and show in the op
  statistics dump (TF_DUMP_OPS), while the rest of the function still runs on KVU; naming the
  ops of a KVU variable leaves the variable consistent;
- a rank-6 op outside the high-rank list, inside a tf.function on KVU, runs on the CPU and
  equals the CPU; with TF_ENABLE_GRAPH_TIME_HIGH_RANK_REWRITES=false the device refuses it;
- a cond's predicate computed on KVU from a host value moves to the CPU (TF_CONTROL_PLACEMENT),
  but not when it reads the host value through the fused GELU, which has no CPU kernel;
- the barrier placer switched on alone puts barriers into the device's partitions and leaves a
  5-step training loop's weights equal to the CPU's;
- a Keras model made and trained under the CPU launches nothing on KVU; trained outside any
  device scope, its steps go to KVU by device priority.

Each case runs a fresh interpreter: the settings are read by the passes of that process. The
stand-in's counters show that device work ran on KVU.
"""
import json
import pathlib
import re
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path
from kvu_tester import HIGH_RANK_READY

_PRELUDE = (
    textwrap.dedent(
        """
        import json, sys
        import numpy as np
        import tensorflow as tf
        tf.load_library(sys.argv[1])
        tf.config.set_soft_device_placement(False)
        """
    )
    + COUNTERS_PRELUDE
    + textwrap.dedent(
        """
        def listed(result):
            return tf.nest.map_structure(lambda t: t.numpy().tolist(), result)

        def on_kvu(fn):
            before = device_counters(sys.argv[2]).nodes_executed
            try:
                with tf.device("/device:KVU:0"):
                    value = ["ok", listed(fn())]
            except tf.errors.OpError as e:
                value = ["error", type(e).__name__, e.message]
            return value, device_counters(sys.argv[2]).nodes_executed - before

        def on_cpu(fn):
            with tf.device("/device:CPU:0"):
                return listed(fn())
        """
    )
)


def _run(plugin, body, env, cwd):
    """Runs `body` after the prelude in a fresh interpreter; its last output line, as JSON."""
    done = run_python(_PRELUDE + textwrap.dedent(body), plugin, runtime_path(),
                      env=dict(env, TF_CPP_MIN_LOG_LEVEL="2"), cwd=cwd, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- TF_PLACE_ON_CPU ---------------------------------------------------------------------------

_NAMED_OPS = """
@tf.function
def step(x):
    y = x * 2.0 + 1.0
    z = tf.math.negative(y, name="flip")
    return z * tf.math.square(y)

# No CPU run here: its graph would add to the op statistics.
kvu, device_nodes = on_kvu(lambda: step(tf.constant([1.0, 2.0, 3.0])))
print(json.dumps({"kvu": kvu, "device_nodes": device_nodes}))
"""


def _cpu_op_stats(directory):
    """Op type -> count over every op statistics file of `directory`."""
    stats = {}
    for path in pathlib.Path(directory).glob("ops_stats_*.txt"):
        for line in path.read_text().splitlines():
            if line.startswith(" - "):
                op, count = line[3:].rsplit(" ", 1)
                stats[op] = stats.get(op, 0) + int(count)
    return stats


@pytest.mark.parametrize(
    "setting, on_cpu, on_kvu",
    [
        (None, set(), {"Neg", "Square", "Mul"}),
        ("Neg", {"Neg"}, {"Square", "Mul"}),
        ("flip", {"Neg"}, {"Square", "Mul"}),  # a node name
        ("Square,Neg", {"Neg", "Square"}, {"Mul"}),
        ("Neg ,Square", {"Square"}, {"Neg", "Mul"}),  # a blank belongs to its entry
    ],
)
def test_ops_named_for_the_cpu_run_there(plugin, tmp_path, setting, on_cpu, on_kvu):
    stats_dir = tmp_path / "stats"
    env = {"TF_DUMP_OPS": str(stats_dir)}
    if setting is not None:
        env["TF_PLACE_ON_CPU"] = setting
    run = _run(plugin, _NAMED_OPS, env, tmp_path)
    y = 2.0 * np.array([1.0, 2.0, 3.0]) + 1.0
    assert run["kvu"] == ["ok", (-y * y * y).tolist()]
    assert run["device_nodes"] > 0
    stats = _cpu_op_stats(stats_dir)
    assert on_cpu <= set(stats), stats
    assert not (on_kvu & set(stats)), stats


_COLOCATED = """
with tf.device("/device:KVU:0"):
    v = tf.Variable([1.0, 2.0])

@tf.function
def f():
    v.assign_add([1.0, 1.0])
    return v.read_value() * 2.0

kvu, device_nodes = on_kvu(f)
print(json.dumps({"kvu": kvu, "variable": listed(v.read_value()), "device": v.handle.device}))
"""


@pytest.mark.parametrize("setting", ["AssignAddVariableOp,ReadVariableOp", "all_nodes"])
def test_ops_bound_to_a_device_variable_keep_it_consistent(plugin, tmp_path, setting):
    # The variable's ops must sit with the variable; asking the CPU for them must not leave
    # the variable half updated.
    run = _run(plugin, _COLOCATED, {"TF_PLACE_ON_CPU": setting}, tmp_path)
    assert run["kvu"] == ["ok", [4.0, 6.0]], run
    assert run["variable"] == [2.0, 3.0]
    assert run["device"].endswith("/device:KVU:0")


# ---- high ranks --------------------------------------------------------------------------------

_RANK6 = """
x = tf.constant(np.arange(96, dtype=np.float32).reshape(2, 3, 2, 2, 2, 2) - 40.0)

@tf.function
def f(x):
    a = x + 1.0
    return tf.math.squared_difference(a, x * 3.0) * 0.5

kvu, device_nodes = on_kvu(lambda: f(x))
print(json.dumps({"kvu": kvu, "cpu": on_cpu(lambda: f(x)), "device_nodes": device_nodes}))
"""


def test_the_plugins_high_rank_list_is_the_documented_one():
    # The pass and the kernels' rank check both read this list; the tests expect the documented
    # one, so a name added, dropped or misspelt in the plug-in shows here.
    source = (pathlib.Path(__file__).resolve().parents[2] / "kavero_device" / "graph_passes"
              / "place_high_ranks_on_cpu.cc").read_text(encoding="utf-8")
    body = re.search(r"GetHighRankReadyOpsList\(\)\s*\{.*?\{(.*?)\};", source, re.S)
    assert body is not None, "the high-rank ready list was not found"
    names = re.findall(r'"([^"]+)"', body.group(1))
    assert sorted(names) == sorted(HIGH_RANK_READY)
    assert len(HIGH_RANK_READY) == 69


def test_a_rank6_op_outside_the_list_runs_in_a_function_and_equals_the_cpu(plugin, tmp_path):
    # (AddN would not do: TensorFlow's graph optimizer turns it into additions, which are listed.)
    assert "SquaredDifference" not in HIGH_RANK_READY and {"AddV2", "Mul"} <= HIGH_RANK_READY
    run = _run(plugin, _RANK6, {}, tmp_path)
    assert run["kvu"] == ["ok", run["cpu"]]
    assert run["device_nodes"] > 0  # the listed ops stayed on the device


def test_without_the_high_rank_pass_the_device_kernel_sends_the_rank6_op_to_the_host(
        plugin, tmp_path):
    # Placed on KVU, the kernel finds the rank beyond its limit and runs the node through the
    # single-node host executor instead: the same result, one step later.
    run = _run(plugin, _RANK6, {"TF_ENABLE_GRAPH_TIME_HIGH_RANK_REWRITES": "false"}, tmp_path)
    assert run["kvu"] == ["ok", run["cpu"]], run
    assert run["device_nodes"] > 0


# ---- control computation placement -------------------------------------------------------------

# The predicate of the cond is computed on KVU from an integer made on the CPU.
_COND = """
@tf.function
def f(x, n):
    with tf.device("/device:CPU:0"):
        m = n + 1
    return tf.cond(m * 2 < 10, lambda: x * 2.0, lambda: x - 1.0)

x = tf.constant([1.0, 2.0])
kvu, device_nodes = on_kvu(lambda: [f(x, tf.constant(3)), f(x, tf.constant(7))])
print(json.dumps({"kvu": kvu, "device_nodes": device_nodes}))
"""


def _devices_after_control_placement(directory):
    """Op type -> set of device types, over every graph dumped after the pass (at least one)."""
    from google.protobuf import text_format
    from tensorflow.core.framework import graph_pb2

    paths = list(pathlib.Path(directory).glob(
        "kavero_POST_PLACEMENT_03_ControlComputationPlacement*"))
    assert paths, f"no graph dumped after the pass in {directory}"
    devices = {}
    for path in paths:
        for node in text_format.Parse(path.read_text(), graph_pb2.GraphDef()).node:
            devices.setdefault(node.op, set()).add(node.device.split("/device:")[-1])
    return devices


@pytest.mark.parametrize("enabled", [True, False])
def test_a_predicate_computed_from_a_host_value_moves_to_the_cpu(plugin, tmp_path, enabled):
    dumps = tmp_path / "dumps"
    env = {"TF_DUMP_GRAPH_PREFIX": str(dumps), "TF_DUMP_GRAPH_FILTER": "ControlComputation"}
    if not enabled:
        env["TF_CONTROL_PLACEMENT"] = "false"
    run = _run(plugin, _COND, env, tmp_path)
    assert run["kvu"] == ["ok", [[2.0, 4.0], [0.0, 1.0]]], run
    assert run["device_nodes"] > 0  # the branches ran on the device
    devices = _devices_after_control_placement(dumps)
    predicate_device = {"CPU:0"} if enabled else {"KVU:0"}
    assert devices["Less"] == predicate_device, devices
    assert devices["Switch"] == {"KVU:0"}, devices


# The predicate reads a host input through the tanh GELU in the form the pattern matcher fuses
# into "KaveroGelu" (tf.nn.gelu's own form, (0.5 * x) * (...), is not fused). The fused op has no
# CPU kernel: the predicate's computation must not take it to the CPU.
_GELU_COND = """
import os

def gelu(x):
    return x * (0.5 * (1.0 + tf.tanh(0.7978845608028654 * (x + 0.044715 * tf.pow(x, 3.0)))))

@tf.function(input_signature=[tf.TensorSpec(None, tf.float32), tf.TensorSpec([3], tf.float32)])
def f(x, y):
    with tf.GradientTape() as tape:
        tape.watch(y)
        z = tf.cond(tf.reduce_sum(gelu(x)) > 0.0, lambda: y * y, lambda: y - 1.0)
    return z, tape.gradient(z, y)

with tf.device("/device:CPU:0"):
    xs = [tf.constant(v, tf.float32) for v in ([-1.0, 0.5, 2.0], [[-2.0, -1.0], [0.25, -0.5]])]
y = tf.constant([1.0, -2.0, 3.0])
trace = os.environ["KVUSIM_TRACE"]
kvu, _ = on_kvu(lambda: [f(x, y) for x in xs])
with open(trace) as t:
    gelu_ran = sum(" node gelu_fwd_f32 " in line for line in t)
print(json.dumps({"kvu": kvu, "cpu": on_cpu(lambda: [f(x, y) for x in xs]),
                  "gelu_ran": gelu_ran}))
"""

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1", "TF_ENABLE_PATTERN_MATCHER": "1"}}


@pytest.mark.parametrize("clustering", sorted(_CLUSTERING))
def test_a_predicate_through_the_fused_gelu_keeps_it_on_the_device(plugin, tmp_path, clustering):
    dumps = tmp_path / "dumps"
    env = dict(_CLUSTERING[clustering], TF_DUMP_GRAPH_PREFIX=str(dumps),
               TF_DUMP_GRAPH_FILTER="ControlComputation", KVUSIM_TRACE=str(tmp_path / "trace"))
    run = _run(plugin, _GELU_COND, env, tmp_path)
    # One input gives a positive sum, the other a negative one: both branches run.
    assert run["cpu"] == [[[1.0, 4.0, 9.0], [2.0, -4.0, 6.0]], [[0.0, -3.0, 2.0], [1.0] * 3]]
    assert run["kvu"] == ["ok", run["cpu"]], run
    assert run["gelu_ran"] == 2, run
    assert _devices_after_control_placement(dumps)["KaveroGelu"] == {"KVU:0"}


# ---- barrier placer ----------------------------------------------------------------------------

_TRAINING = """
rng = np.random.RandomState(3)
xs = rng.uniform(-1, 1, size=(5, 4)).astype(np.float32)
ys = rng.uniform(-1, 1, size=(5, 4)).astype(np.float32)

def train():
    w = tf.Variable(tf.constant([0.5, -0.25, 1.0, 0.75]))
    b = tf.Variable(tf.constant([0.1, 0.2, -0.3, 0.0]))

    @tf.function
    def step(x, y):
        with tf.GradientTape() as tape:
            err = w * x + b - y
            loss = err * err
        gw, gb = tape.gradient(loss, [w, b])
        w.assign_sub(0.1 * gw)
        b.assign_sub(0.1 * gb)

    for i in range(5):
        step(tf.constant(xs[i]), tf.constant(ys[i]))
    return [w.read_value(), b.read_value()]

kvu, device_nodes = on_kvu(train)
print(json.dumps({"kvu": kvu, "cpu": on_cpu(train), "device_nodes": device_nodes}))
"""


def _barriers(directory):
    """How many barrier nodes the device partitions dumped after the barrier placer hold."""
    from google.protobuf import text_format
    from tensorflow.core.framework import graph_pb2

    count = 0
    for path in pathlib.Path(directory).glob("kavero_POST_PARTITIONING_00_BarrierPlacerPass*"):
        graph = text_format.Parse(path.read_text(), graph_pb2.GraphDef())
        barriers = [n for n in graph.node if n.op == "KaveroBarrier"]
        assert not barriers or "device_KVU" in path.name, path.name
        assert all("device:KVU" in n.device for n in barriers)
        count += len(barriers)
    return count


@pytest.mark.parametrize("enabled", [False, True])
def test_barrier_placer_keeps_training_equal_to_the_cpu(plugin, tmp_path, enabled):
    dumps = tmp_path / "dumps"
    # Without clusters: ops of one cluster share one stream and need no barrier.
    env = {"TF_DUMP_GRAPH_PREFIX": str(dumps), "TF_DUMP_GRAPH_FILTER": "BarrierPlacerPass",
           "TF_DISABLE_VORUDE": "1"}
    if enabled:
        env["TF_ENABLE_BARRIER_PLACER_PASS"] = "true"
    run = _run(plugin, _TRAINING, env, tmp_path)
    assert run["kvu"][0] == "ok", run
    np.testing.assert_array_equal(run["kvu"][1], run["cpu"])
    assert run["device_nodes"] > 0
    assert (_barriers(dumps) > 0) == enabled


# ---- where a Keras model's steps run ------------------------------------------------------------

_KERAS_TWINS = """
x = np.random.default_rng(0).uniform(-1, 1, (64, 8)).astype(np.float32)
y = x.sum(axis=1, keepdims=True)
init = np.random.default_rng(1)
weights = [init.uniform(-0.5, 0.5, (8, 16)).astype(np.float32), np.zeros(16, np.float32),
           init.uniform(-0.5, 0.5, (16, 1)).astype(np.float32), np.zeros(1, np.float32)]

def build():
    model = tf.keras.Sequential([tf.keras.layers.Dense(16, activation="tanh", input_shape=(8,)),
                                 tf.keras.layers.Dense(1)])
    model.compile(optimizer=tf.keras.optimizers.SGD(0.1), loss="mse")
    model.set_weights(weights)
    return model

def fit(model):
    before = device_counters(sys.argv[2]).launches
    losses = model.fit(x, y, epochs=2, batch_size=16, shuffle=False, verbose=0).history["loss"]
    return losses, device_counters(sys.argv[2]).launches - before

with tf.device("/device:CPU:0"):
    inside = fit(build())
    unscoped = build()
outside = fit(unscoped)
print(json.dumps({"inside": inside, "outside": outside}))
"""


def test_a_keras_model_made_and_trained_under_the_cpu_stays_there(plugin, tmp_path):
    # The README's recipe for a CPU twin: trained inside the CPU scope, nothing launches on KVU;
    # trained outside any scope, its steps go to KVU by device priority (the variables stay on
    # the CPU) and give the same losses.
    got = _run(plugin, _KERAS_TWINS, {}, tmp_path)
    inside_losses, inside_launches = got["inside"]
    outside_losses, outside_launches = got["outside"]
    assert inside_launches == 0, got
    assert outside_launches > 0, got
    np.testing.assert_allclose(outside_losses, inside_losses, rtol=1e-5)
