"""The variable passes in a real TensorFlow process, with soft device placement off.

- TF_REWRITE_VARIABLES (read once per process) and TF_EXPERIMENTAL_BATCH_VARIABLES, each
  switched on alone: five steps of a small training loop whose variables live on KVU leave the
  weights equal to the same loop on the CPU; the graph dumps show what the pass did (ordering
  edges into the updates; batched handle and read nodes that the device ran).
- TF_REWRITE_VARIABLES: a read before an assign-add and a read after it, ordered directly or
  through a NoOp group, give the CPU's values (merging the later read into the earlier one
  would hand both the same value, or close a cycle).
- TF_REWRITE_VARIABLES: a variable read in one branch of a first-generation `tf.cond` (its
  handle goes through a Switch) and updated after the conditional: for either predicate the
  result and the variable equal the CPU's, with clustering on and off. An ordering edge from the
  branch to the update killed the update, and the fetch, whenever the branch was not taken.
- A legacy accumulator (temporary variable, assign, assign-add whose output is also read
  outside the accumulator, destruction) placed on KVU runs as resource-variable ops and gives
  the CPU's values.

Each case runs a fresh interpreter: the settings are read at process start or per run, and the
stand-in's counters show that the steps ran on the device.
"""
import json
import pathlib
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

KVU_KEY = "/device:KVU:0"
CPU_KEY = "/device:CPU:0"

_PRELUDE = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import json
    import sys
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"

    def session(graph, grappler=True):
        config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
        config.graph_options.rewrite_options.disable_meta_optimizer = not grappler
        return tf.compat.v1.Session(graph=graph, config=config)

    def launches():
        return device_counters(sys.argv[2]).launches
    """
)

_TRAINING = textwrap.dedent(
    """
    def train(dev):
        graph = tf.Graph()
        with graph.as_default(), tf.device(dev):
            w = tf.compat.v1.get_variable("w", initializer=tf.constant([0.5, -1.0, 2.0, 0.25]),
                                          use_resource=True)
            b = tf.compat.v1.get_variable("b", initializer=tf.constant([0.0, 0.1, -0.2, 0.3]),
                                          use_resource=True)
            x = tf.constant([1.0, 2.0, -1.5, 0.5])
            target = tf.constant([2.0, 1.0, 0.0, -1.0])
            loss = tf.math.squared_difference(w * x + b, target)
            grad_w, grad_b = tf.gradients(loss, [w, b])
            rate = tf.constant(0.05)
            step = tf.group(
                tf.raw_ops.ResourceApplyGradientDescent(var=w.handle, alpha=rate, delta=grad_w),
                tf.raw_ops.ResourceApplyGradientDescent(var=b.handle, alpha=rate, delta=grad_b))
            init = tf.compat.v1.global_variables_initializer()
        with session(graph) as s:
            s.run(init)
            before = launches()
            for _ in range(5):
                s.run(step)
            launched = launches() - before
            weights, bias = s.run([w, b])
        return {"w": weights.tolist(), "b": bias.tolist(), "launches": launched,
                "device": w.handle.device}

    print(json.dumps({dev: train(dev) for dev in (KVU, CPU)}))
    """
)

_READS_AROUND_AN_UPDATE = textwrap.dedent(
    """
    def reads(dev, grouped):
        graph = tf.Graph()
        with graph.as_default(), tf.device(dev):
            v = tf.compat.v1.get_variable("v", initializer=tf.constant([1.0, 2.0]),
                                          use_resource=True)
            a = v.read_value()
            # The read before the update is ordered as well, so that the CPU's values are fixed.
            with tf.control_dependencies([a]):
                op = v.assign_add([1.0, 1.0])
            with tf.control_dependencies([tf.group(op) if grouped else op]):
                b = v.read_value()
            init = tf.compat.v1.global_variables_initializer()
        # Without grappler, which would put the update in place of the group.
        with session(graph, grappler=False) as s:
            s.run(init)
            before = launches()
            first, second = s.run([a, b])
            return {"a": first.tolist(), "b": second.tolist(), "launches": launches() - before}

    print(json.dumps({f"{dev} {grouped}": reads(dev, grouped)
                      for dev in (KVU, CPU) for grouped in (False, True)}))
    """
)

_ACCUMULATOR = textwrap.dedent(
    """
    def accumulate(dev):
        graph = tf.Graph()
        with graph.as_default(), tf.device(dev):
            x = tf.constant([1.0, 2.0, 3.0])
            y = tf.constant([0.5, -0.5, 4.0])
            tmp = tf.raw_ops.TemporaryVariable(shape=[3], dtype=tf.float32, var_name="acc")
            ref = tf.raw_ops.Assign(ref=tmp, value=tf.zeros([3]))
            added = tf.raw_ops.AssignAdd(ref=ref, value=x)
            seen = tf.identity(added) * 2.0  # the variable right after the first add
            with tf.control_dependencies([seen]):
                added_again = tf.raw_ops.AssignAdd(ref=ref, value=y)
            with tf.control_dependencies([added_again]):
                total = tf.raw_ops.DestroyTemporaryVariable(ref=ref, var_name="acc")
        with session(graph) as s:
            before = launches()
            values = s.run([seen, total])
            return {"seen": values[0].tolist(), "total": values[1].tolist(),
                    "launches": launches() - before}

    print(json.dumps({dev: accumulate(dev) for dev in (KVU, CPU)}))
    """
)


_READ_IN_A_BRANCH = textwrap.dedent(
    """
    tf.compat.v1.disable_control_flow_v2()

    def run(dev):
        graph = tf.Graph()
        with graph.as_default(), tf.device(dev):
            v = tf.compat.v1.get_variable("v", initializer=tf.constant([1.0, 2.0]),
                                          use_resource=True)
            p = tf.compat.v1.placeholder(tf.bool, [])
            r = tf.compat.v1.cond(p, lambda: v.read_value() * 2.0, lambda: tf.constant([-5.0, 0.0]))
            with tf.control_dependencies([r]):
                update = v.assign_add([1.0, 1.0], read_value=False)
            with tf.control_dependencies([update]):
                out = tf.identity(r)
            init = tf.compat.v1.global_variables_initializer()
        with session(graph) as s:
            s.run(init)
            before = launches()
            rows = []
            for taken in (True, False, False, True):
                got = s.run(out, {p: taken})
                rows.append([taken, got.tolist(), s.run(v).tolist()])
            return {"rows": rows, "launches": launches() - before, "device": v.handle.device}

    print(json.dumps({dev: run(dev) for dev in (KVU, CPU)}))
    """
)


def _run(plugin, body, env, cwd):
    done = run_python(_PRELUDE + body, plugin, runtime_path(),
                      env=dict(env, TF_CPP_MIN_LOG_LEVEL="2"), cwd=cwd)
    assert done.returncode == 0, done.stderr[-6000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


def _graphs(directory, prefix):
    """The GraphDefs of the dumps whose file name starts with `prefix`, by file name."""
    from google.protobuf import text_format
    from tensorflow.core.framework import graph_pb2

    graphs = {}
    for path in sorted(pathlib.Path(directory).glob(prefix + "*.pbtxt")):
        graphs[path.name] = text_format.Parse(path.read_text(), graph_pb2.GraphDef())
    return graphs


def _expect_training_equals_cpu(out):
    kvu, cpu = out[KVU_KEY], out[CPU_KEY]
    assert kvu["device"].endswith("KVU:0"), kvu["device"]
    assert kvu["launches"] > 0
    np.testing.assert_allclose(kvu["w"], cpu["w"], rtol=1e-6)
    np.testing.assert_allclose(kvu["b"], cpu["b"], rtol=1e-6)
    assert cpu["w"] != [0.5, -1.0, 2.0, 0.25]  # the loop did train


def test_rewritten_variables_train_like_the_cpu(plugin, tmp_path):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    out = _run(plugin, _TRAINING,
               {"TF_REWRITE_VARIABLES": "1", "TF_DUMP_GRAPH_PREFIX": str(dumps),
                "TF_DUMP_GRAPH_FILTER": "kavero_rewrite_variables_after"}, tmp_path)
    _expect_training_equals_cpu(out)
    # Every user of the value read from a KVU variable runs before the update of that variable.
    ordered = []
    for graph in _graphs(dumps, "kavero_rewrite_variables_after").values():
        for node in graph.node:
            if node.op == "ResourceApplyGradientDescent" and "KVU" in node.device:
                ordered.append(sorted(i for i in node.input if i.startswith("^")))
    assert len(ordered) == 2, ordered
    assert all(controls for controls in ordered), ordered


def test_batched_variables_train_like_the_cpu(plugin, tmp_path):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    out = _run(plugin, _TRAINING,
               {"TF_EXPERIMENTAL_BATCH_VARIABLES": "1", "TF_DUMP_GRAPH_PREFIX": str(dumps),
                "TF_DUMP_GRAPH_FILTER": "BatchVariablesPass"}, tmp_path)
    _expect_training_equals_cpu(out)
    batched = [n for g in _graphs(dumps, "kavero_POST_REWRITE_FOR_EXEC_34").values()
               for n in g.node if n.op in ("_VarHandlesOp", "_ReadVariablesOp")]
    assert {n.op for n in batched} == {"_VarHandlesOp", "_ReadVariablesOp"}, batched
    assert all(n.device.endswith("KVU:0") for n in batched), batched


def test_without_settings_no_variable_is_batched_or_reordered(plugin, tmp_path):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    out = _run(plugin, _TRAINING, {"TF_DUMP_GRAPH_PREFIX": str(dumps)}, tmp_path)
    _expect_training_equals_cpu(out)
    assert not list(dumps.glob("kavero_rewrite_variables_*"))
    batched = [n for g in _graphs(dumps, "kavero_POST_REWRITE_FOR_EXEC_34").values()
               for n in g.node if n.op in ("_VarHandlesOp", "_ReadVariablesOp")]
    assert not batched, batched
    # Before clustering (which takes the updates into clusters), the updates wait for nothing
    # but their inputs: the ordering edges are the rewriter's.
    nodes = [n for g in _graphs(dumps, "kavero_POST_REWRITE_FOR_EXEC_29").values() for n in g.node]
    assert "VarHandleOp" in {n.op for n in nodes}
    updates = [n for n in nodes if n.op == "ResourceApplyGradientDescent" and "KVU" in n.device]
    assert len(updates) == 2 and not any(i.startswith("^") for n in updates for i in n.input)


def test_rewritten_reads_before_and_after_an_update_equal_the_cpu(plugin, tmp_path):
    out = _run(plugin, _READS_AROUND_AN_UPDATE, {"TF_REWRITE_VARIABLES": "1"}, tmp_path)
    for grouped in (False, True):
        kvu, cpu = out[f"{KVU_KEY} {grouped}"], out[f"{CPU_KEY} {grouped}"]
        assert cpu == {"a": [1.0, 2.0], "b": [2.0, 3.0], "launches": 0}, cpu
        assert kvu["launches"] > 0, (grouped, kvu)
        assert (kvu["a"], kvu["b"]) == (cpu["a"], cpu["b"]), (grouped, kvu)


@pytest.mark.parametrize("clustering", ["on", "off"])
def test_rewritten_read_in_a_cond_branch_keeps_the_update_alive(plugin, tmp_path, clustering):
    env = {"TF_REWRITE_VARIABLES": "1"}
    if clustering == "off":
        env["TF_DISABLE_VORUDE"] = "1"
    out = _run(plugin, _READ_IN_A_BRANCH, env, tmp_path)
    kvu, cpu = out[KVU_KEY], out[CPU_KEY]
    assert cpu["rows"] == [[True, [2.0, 4.0], [2.0, 3.0]], [False, [-5.0, 0.0], [3.0, 4.0]],
                           [False, [-5.0, 0.0], [4.0, 5.0]], [True, [8.0, 10.0], [5.0, 6.0]]], cpu
    assert kvu["device"].endswith("KVU:0") and kvu["launches"] > 0, kvu
    assert kvu["rows"] == cpu["rows"], kvu


def test_legacy_accumulator_on_kvu_equals_the_cpu(plugin, tmp_path):
    out = _run(plugin, _ACCUMULATOR, {}, tmp_path)
    kvu, cpu = out[KVU_KEY], out[CPU_KEY]
    assert cpu["seen"] == [2.0, 4.0, 6.0] and cpu["total"] == [1.5, 1.5, 7.0], cpu
    assert kvu["launches"] > 0, kvu
    assert (kvu["seen"], kvu["total"]) == (cpu["seen"], cpu["total"]), kvu


# A rewritten variable updated and read in a cluster over a None batch, with the variables
# clustered too: the read hands on the variable's own tensor, which a recipe built for a range of
# batches cannot name among the read's tensors. That build is refused (the batches then compile
# one recipe each) instead of stopping the process.
_RANGE_OF_BATCHES = """
import numpy as np
graph = tf.Graph()
with graph.as_default(), tf.device(KVU):
    h = tf.raw_ops.VarHandleOp(dtype=tf.float32, shape=[4], shared_name="acc")
    init = tf.raw_ops.AssignVariableOp(resource=h, value=tf.zeros([4]))
    x = tf.compat.v1.placeholder(tf.float32, [None, 4])
    add = tf.raw_ops.AssignAddVariableOp(resource=h, value=tf.reduce_sum(x, 0))
    with tf.control_dependencies([add]):
        out = tf.raw_ops.ReadVariableOp(resource=h, dtype=tf.float32) * 2.0 + tf.reduce_mean(x)
config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
results = []
with tf.compat.v1.Session(graph=graph, config=config) as session:
    session.run(init)
    before = device_counters(sys.argv[2]).launches
    for n in [3, 5, 8, 2, 6, 3]:
        results.append(session.run(out, {x: np.full([n, 4], n, np.float32)}).tolist())
    launches = device_counters(sys.argv[2]).launches - before
print(json.dumps({"results": results, "launches": launches}))
"""


def test_a_rewritten_clustered_variable_over_a_range_of_batches(plugin, tmp_path):
    out = _run(plugin, _RANGE_OF_BATCHES,
               {"TF_REWRITE_VARIABLES": "1", "TF_CLUSTER_VARIABLES": "1",
                "TF_CPU_RUNTIME_FALLBACK": "off"}, tmp_path)
    acc, want = 0.0, []
    for n in [3, 5, 8, 2, 6, 3]:
        acc += n * n
        want.append([2 * acc + n] * 4)
    assert out["results"] == want
    assert out["launches"] >= 6
