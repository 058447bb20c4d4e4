"""Automatic clustering in a real TensorFlow process, with soft device placement off: the
marker, segmenter and encapsulator turn the device ops of a graph into "KaveroCluster" nodes
(or "KaveroLaunch" ones), which run as few launches and give the CPU's results.

- A tf.function of twenty device ops equals the CPU and runs as at most a few launches; its
  post-encapsulator dump holds cluster nodes named after the marker's clusters, whose
  "graph_time_id" is the graph index the name ends with.
- TF_USE_CLUSTER_OP=0 gives "KaveroLaunch" nodes, TF_DISABLE_VORUDE=1 gives none (one launch
  per op), TF_MAX_CLUSTER_SIZE=1, TF_DONT_CLUSTER and TF_SLICE_CLUSTER_WITH_OP_NAMES change the
  clusters: the results never change.
- A Keras training step (embedding, dense or batch norm layers, softmax cross-entropy, SGD or
  Adam) is one launch, the int64 step counter's update, the moving averages and the returned
  loss included, and its function one part on the device although its int32 ids and labels
  arrive in host memory; its losses, variables and counter after five steps equal the CPU's,
  clustered or not.
- tf.cond and tf.while_loop inside a clustered function stay correct.
- KAVERO_KVLO_DUMPS_DIR dumps what enters and leaves each cluster, and TensorFlow's own
  DebugDataReader loads the dumps: op types, tensor ids and the dumped values.
- With the edge check on, a Keras fit whose clusters have host-memory results (placeholder
  outputs in front of the real ones) passes every pass and equals the CPU, clustered or not.

Each case runs a fresh interpreter: the settings, the dump directory and the stand-in's
counters belong to the process.
"""
import json
import re
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path
from kvu_tester import KvuTester

_PRELUDE = COUNTERS_PRELUDE + textwrap.dedent(
    """
    import glob, json, os, sys
    import numpy as np
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"

    def launches():
        return device_counters(sys.argv[2]).launches

    def cluster_nodes():
        # Launch nodes of every post-encapsulator dump: [name, op, graph_time_id].
        from google.protobuf import text_format
        nodes = []
        pattern = os.path.join(os.environ["TF_DUMP_GRAPH_PREFIX"],
                               "kavero_POST_REWRITE_FOR_EXEC_33_EncapsulatorPass*")
        for path in sorted(glob.glob(pattern)):
            graph_def = text_format.Parse(open(path).read(), tf.compat.v1.GraphDef())
            for node in graph_def.node:
                if node.op in ("KaveroCluster", "KaveroLaunch"):
                    nodes.append([node.name, node.op, node.attr["graph_time_id"].i,
                                  node.device])
        return nodes

    def marked_clusters():
        # The marker's clusters of every post-marker dump: name -> sorted member op types.
        from google.protobuf import text_format
        clusters = {}
        pattern = os.path.join(os.environ["TF_DUMP_GRAPH_PREFIX"],
                               "kavero_POST_REWRITE_FOR_EXEC_30_MarkerPass*")
        for path in sorted(glob.glob(pattern)):
            graph_def = text_format.Parse(open(path).read(), tf.compat.v1.GraphDef())
            for node in graph_def.node:
                if "kavero_cluster_attr" in node.attr:
                    name = node.attr["kavero_cluster_attr"].s.decode()
                    clusters.setdefault(name, []).append(node.op)
        return {name: sorted(ops) for name, ops in clusters.items()}
    """
)

# Twenty device ops in one chain of element-wise work and reshapes, traced afresh for each setting
# (the settings are read whenever a graph is optimized), with the dumps of that setting only.
_TWENTY_OPS = textwrap.dedent(
    """
    def make_twenty():
        @tf.function
        def twenty(x, y):
            a = x * y
            b = a + x
            c = b * y
            d = tf.nn.relu(c)
            e = d - x
            f = tf.tanh(e)
            g = tf.abs(f)
            h = tf.exp(-g)
            i = tf.maximum(h, y)
            j = tf.square(i)
            k = tf.sigmoid(j)
            m = k * a
            n = m / (tf.abs(y) + 1.0)
            o = tf.minimum(n, 3.0)
            p = tf.reshape(o, [64]) * 2.0
            return tf.reshape(p, [8, 8]) + o
        return twenty

    rng = np.random.default_rng(5)
    x = rng.standard_normal([8, 8]).astype(np.float32)
    y = rng.standard_normal([8, 8]).astype(np.float32)
    with tf.device(CPU):
        want = make_twenty()(tf.constant(x), tf.constant(y)).numpy()
    runs = {}
    for name, env in json.loads(sys.argv[3]).items():
        for path in glob.glob(os.path.join(os.environ["TF_DUMP_GRAPH_PREFIX"], "*")):
            os.remove(path)
        os.environ.update(env)
        twenty = make_twenty()
        with tf.device(KVU):
            xk, yk = tf.identity(x), tf.identity(y)
            twenty(xk, yk)  # optimizes the graph and compiles its clusters
            before = launches()
            got = twenty(xk, yk)
            device = got.device
            got = got.numpy()
            launched = launches() - before
        for key in env:
            del os.environ[key]
        runs[name] = {"max_error": float(np.max(np.abs(got - want))), "launches": launched,
                      "device": device, "clusters": cluster_nodes(),
                      "members": marked_clusters()}
    print(json.dumps(runs))
    """
)


def _run(plugin, body, tmp_path, env=None, *args):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    full_env = {"TF_DUMP_GRAPH_PREFIX": str(dumps), "TF_CPP_MIN_LOG_LEVEL": "2"}
    full_env.update(env or {})
    out = run_python(_PRELUDE + body, plugin, runtime_path(), *args, env=full_env, cwd=tmp_path,
                     timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


_CLUSTER_NAME = re.compile(r"(?:custom_sliced_)?kavero_cluster_\d+_(\d+)")

# Per setting: its environment, the op of the launch nodes (None: no launch node) and the most
# launches one call may take. Unclustered, the twenty ops take about twenty launches; the limit
# leaves room for work around the clusters.
_SETTINGS = {
    "default": ({}, "KaveroCluster", 3),
    "launch_op": ({"TF_USE_CLUSTER_OP": "0"}, "KaveroLaunch", 3),
    "off": ({"TF_DISABLE_VORUDE": "1"}, None, None),
    "size_one": ({"TF_MAX_CLUSTER_SIZE": "1"}, "KaveroCluster", None),
    "dont_cluster": ({"TF_DONT_CLUSTER": "Sigmoid"}, "KaveroCluster", None),
    # Too long to compile (it once overflowed the stack of a recursive compiler): ignored.
    "dont_cluster_too_long": ({"TF_DONT_CLUSTER": "(" * 40000 + "Sigmoid" + ")" * 40000},
                              "KaveroCluster", 3),
    # Matched in linear time; it matches no name here.
    "dont_cluster_nested": ({"TF_DONT_CLUSTER": "(a+)+b"}, "KaveroCluster", 3),
    "sliced": ({"TF_SLICE_CLUSTER_WITH_OP_NAMES": "Tanh"}, "KaveroCluster", None),
}


@pytest.fixture(scope="module")
def twenty_ops_runs(plugin, tmp_path_factory):
    settings = json.dumps({name: env for name, (env, _, _) in _SETTINGS.items()})
    return _run(plugin, _TWENTY_OPS, tmp_path_factory.mktemp("twenty"), None, settings)


@pytest.mark.parametrize("setting", list(_SETTINGS))
def test_twenty_ops_equal_the_cpu_in_every_setting(twenty_ops_runs, setting):
    _, op, max_launches = _SETTINGS[setting]
    run = twenty_ops_runs[setting]
    assert run["max_error"] < 1e-4, run
    assert run["device"].endswith("device:KVU:0"), run
    assert run["launches"] >= 1, run
    if max_launches is not None:
        assert run["launches"] <= max_launches, run
    if op is None:
        assert run["clusters"] == [] and run["members"] == {}, run
        assert run["launches"] >= 15, run  # one launch per device op
        return
    # One launch node per marked cluster, named after it, on the first device.
    assert sorted(c[0] for c in run["clusters"]) == sorted(run["members"]), run
    for name, node_op, graph_time_id, device in run["clusters"]:
        assert node_op == op, run
        match = _CLUSTER_NAME.fullmatch(name)
        assert match, name
        assert int(match.group(1)) == graph_time_id, run
        assert device.endswith("device:KVU:0"), run


def test_cluster_settings_change_the_clusters(twenty_ops_runs):
    members = {setting: run["members"] for setting, run in twenty_ops_runs.items()}
    launched = {setting: run["launches"] for setting, run in twenty_ops_runs.items()}
    assert any(len(ops) >= 10 for ops in members["default"].values()), members["default"]
    assert all(len(ops) == 1 for ops in members["size_one"].values()), members["size_one"]
    assert len(members["size_one"]) >= 15, members["size_one"]
    assert launched["size_one"] >= 15, launched
    # The excluded op is never merged: it is a cluster of its own, which splits the chain.
    dont = members["dont_cluster"]
    assert sum(ops == ["Sigmoid"] for ops in dont.values()) == 1, dont
    assert all(ops == ["Sigmoid"] for ops in dont.values() if "Sigmoid" in ops), dont
    assert launched["dont_cluster"] > launched["default"], launched
    # Cluster names carry the graph's index, which differs; their members do not.
    def groups(setting):
        return sorted(members[setting].values())
    assert groups("dont_cluster_too_long") == groups("default"), members
    assert groups("dont_cluster_nested") == groups("default"), members
    # Slicing cuts a "custom_sliced_" cluster holding the matching node out of its cluster.
    sliced = {n: ops for n, ops in members["sliced"].items() if n.startswith("custom_sliced_")}
    assert len(sliced) == 1, members["sliced"]
    assert "Tanh" in next(iter(sliced.values())), sliced
    assert len(members["sliced"]) == len(members["default"]) + 1, members


_KERAS = textwrap.dedent(
    """
    from tensorflow.python.eager import context

    def train(dev, row):
        rng = np.random.default_rng(2)
        ids = rng.integers(0, 20, size=(32, 3)).astype(np.int32)
        x = rng.uniform(-1, 1, size=(32, 6)).astype(np.float32)
        labels = rng.integers(0, 3, size=(32,)).astype(np.int32)
        # Initial weights from the host: the device draws its own random numbers.
        def initial(*shape):
            return tf.keras.initializers.Constant(rng.uniform(-0.5, 0.5, size=shape))
        with tf.device(dev):
            # Wide and deep: an embedding's sparse update beside dense layers (SGD; Adam's
            # sparse update reads its slots back between its parts, so its row has no
            # embedding); the batch norm's moving averages are assignments.
            ids_in, x_in = tf.keras.Input((3,), dtype="int32"), tf.keras.Input((6,))
            deep = x_in
            if row == "sgd":
                embedded = tf.keras.layers.Flatten()(tf.keras.layers.Embedding(
                    20, 4, embeddings_initializer=initial(20, 4))(ids_in))
                deep = tf.keras.layers.Concatenate()([embedded, x_in])
            deep = tf.keras.layers.Dense(16, activation="relu",
                                         kernel_initializer=initial(deep.shape[-1], 16))(deep)
            if row == "batchnorm":
                # Over 4-D data the fused batch norm assigns its moving averages
                # (AssignVariableOp); over 2-D data it would subtract from them.
                deep = tf.keras.layers.Reshape((4, 4, 1))(deep)
                deep = tf.keras.layers.BatchNormalization(momentum=0.5)(deep, training=True)
                deep = tf.keras.layers.Flatten()(deep)
            out = tf.keras.layers.Add()([
                tf.keras.layers.Dense(3, kernel_initializer=initial(16, 3))(deep),
                tf.keras.layers.Dense(3, kernel_initializer=initial(6, 3))(x_in)])
            model = tf.keras.Model([ids_in, x_in], out)
            loss_fn = tf.keras.losses.SparseCategoricalCrossentropy(from_logits=True)
            # Adam reads the int64 step counter before the step updates it.
            optimizer = (tf.keras.optimizers.Adam(0.05) if row == "adam"
                         else tf.keras.optimizers.SGD(0.1))
            optimizer.iterations

            @tf.function
            def step(inputs, labels):
                with tf.GradientTape() as tape:
                    loss = loss_fn(labels, model(inputs, training=True))
                grads = tape.gradient(loss, model.trainable_variables)
                optimizer.apply_gradients(zip(grads, model.trainable_variables))
                return loss

            inputs, ys = [tf.identity(ids), tf.identity(x)], tf.identity(labels)
            # The devices of each part the step's function runs as (its partitions).
            context.enable_run_metadata()
            losses = [step(inputs, ys)]
            parts = [[sorted({n.device.split("/")[-1] for n in part.node})
                      for part in function.partition_graphs]
                     for function in context.export_run_metadata().function_graphs]
            context.disable_run_metadata()
            before = launches()
            for _ in range(4):
                losses.append(step(inputs, ys))
            launched = launches() - before
            losses = [float(v) for v in losses]
        # Every variable: the batch norm's moving averages too.
        return {"weights": [w.numpy().tolist() for w in model.weights],
                "devices": [w.handle.device for w in model.weights] +
                           [optimizer.iterations.handle.device],
                "losses": losses, "iterations": int(optimizer.iterations.numpy()),
                "launches_per_step": launched / 4, "parts": parts}

    runs = {}
    for row in ("sgd", "adam", "batchnorm"):
        os.environ["TF_DISABLE_VORUDE"] = "1"
        unclustered = train(KVU, row)
        del os.environ["TF_DISABLE_VORUDE"]
        for path in glob.glob(os.path.join(os.environ["TF_DUMP_GRAPH_PREFIX"], "*")):
            os.remove(path)
        kvu = train(KVU, row)
        clusters = cluster_nodes()
        cpu = train(CPU, row)
        runs[row] = {"kvu": kvu, "unclustered": unclustered, "cpu": cpu, "clusters": clusters}
    print(json.dumps(runs))
    """
)


# The whole step, the int64 step counter's update, the batch norm's moving averages and the
# returned loss included, is one launch (the loss waits on every update: one made outside the
# cluster cut the step in two).
@pytest.fixture(scope="module")
def keras_runs(plugin, tmp_path_factory):
    return _run(plugin, _KERAS, tmp_path_factory.mktemp("keras"))


@pytest.mark.parametrize("row", ["sgd", "adam", "batchnorm"])
def test_keras_training_step_is_one_launch_and_equals_the_cpu(keras_runs, row):
    out = keras_runs[row]
    kvu, unclustered, cpu = out["kvu"], out["unclustered"], out["cpu"]
    assert all(d.endswith("device:CPU:0") for d in cpu["devices"]), cpu["devices"]
    assert cpu["iterations"] == 5
    for run in (kvu, unclustered):
        assert all(d.endswith("device:KVU:0") for d in run["devices"]), run["devices"]
        assert run["iterations"] == cpu["iterations"]
        np.testing.assert_allclose(run["losses"], cpu["losses"], rtol=1e-5)
        for got, want in zip(run["weights"], cpu["weights"]):
            assert _array(got).shape == _array(want).shape
            assert abs(_array(got) - _array(want)).max() < 1e-5
    assert any(op == "KaveroCluster" for _, op, _, _ in out["clusters"]), out["clusters"]
    assert kvu["launches_per_step"] == 1, kvu
    assert unclustered["launches_per_step"] > 10, unclustered
    # The int32 ids and labels arrive in host memory, yet the step runs as one part on the
    # device, not as a host part that only sends them and a device part that receives them.
    for run, device in ((kvu, "device:KVU:0"), (unclustered, "device:KVU:0"),
                        (cpu, "device:CPU:0")):
        assert run["parts"] and all(parts == [[device]] for parts in run["parts"]), run["parts"]


# A Keras fit, soft placement off: the model's and the optimizer's int64 counters and the loss
# metric live on the CPU, so the step's clusters feed host nodes.
_KERAS_FIT = textwrap.dedent(
    """
    rng = np.random.RandomState(3)
    x = rng.uniform(-1, 1, size=(64, 5)).astype(np.float32)
    y = (x.sum(axis=1, keepdims=True) > 0).astype(np.float32)
    weights = [rng.uniform(-0.5, 0.5, size=s).astype(np.float32)
               for s in ((5, 8), (8,), (8, 1), (1,))]
    results = {}
    for dev in (KVU, CPU):
        with tf.device(CPU):
            model = tf.keras.Sequential()
        with tf.device(dev):
            model.add(tf.keras.Input((5,)))
            model.add(tf.keras.layers.Dense(8, activation="relu"))
            model.add(tf.keras.layers.Dense(1, activation="sigmoid"))
            model.set_weights(weights)
        with tf.device(CPU):
            optimizer = tf.keras.optimizers.SGD(0.1)
            optimizer.iterations
            model.compile(optimizer=optimizer, loss="binary_crossentropy")
        history = model.fit(x, y, batch_size=16, epochs=2, shuffle=False, verbose=0)
        results[dev] = {"loss": history.history["loss"],
                        "weights": [w.tolist() for w in model.get_weights()],
                        "devices": [v.handle.device for v in model.trainable_variables]}
    print(json.dumps({"kvu": results[KVU], "cpu": results[CPU]}))
    """
)


# TF_USE_SIGNALING_FROM_ENCAP_OP=1: clusters that feed host nodes launch with one event per such
# output (crvLaunchWithExternalEventsExt, in the stand-in's trace) and train to the same bits.
def test_signalling_from_clusters_changes_the_launch_road_not_the_results(plugin, tmp_path):
    runs = {}
    for signalling in ("0", "1"):
        work = tmp_path / f"signalling_{signalling}"
        work.mkdir()
        trace = work / "runtime_calls.txt"
        out = _run(plugin, _KERAS_FIT, work, {"TF_USE_SIGNALING_FROM_ENCAP_OP": signalling,
                                              "KVUSIM_TRACE": str(trace)})
        calls = re.findall(r" api (crvLaunch\w*)", trace.read_text())
        runs[signalling] = (out, calls.count("crvLaunchWithExternalEventsExt"),
                            calls.count("crvLaunchExt"))
    (off, off_events, off_plain), (on, on_events, _) = runs["0"], runs["1"]
    assert off_events == 0 and off_plain > 0
    assert on_events > 0, runs["1"][1:]
    for run in (off, on):
        kvu, cpu = run["kvu"], run["cpu"]
        assert all(d.endswith("device:KVU:0") for d in kvu["devices"]), kvu["devices"]
        np.testing.assert_allclose(kvu["loss"], cpu["loss"], rtol=1e-5)
        for got, want in zip(kvu["weights"], cpu["weights"]):
            assert abs(_array(got) - _array(want)).max() < 1e-5
    assert on["kvu"] == off["kvu"]


def _array(values):
    return np.asarray(values, dtype=np.float64)


_CONTROL_FLOW = textwrap.dedent(
    """
    @tf.function
    def with_cond(x, flag):
        a = tf.tanh(x * 2.0) + x
        b = tf.cond(flag, lambda: tf.nn.relu(a) * 3.0, lambda: tf.abs(a) - 1.0)
        return tf.sigmoid(b) * a

    @tf.function
    def with_loop(x):
        def body(i, acc):
            return i + 1, tf.tanh(acc * 1.5 + x)
        _, acc = tf.while_loop(lambda i, acc: i < 4, body, [tf.constant(0), x * 0.5])
        return tf.exp(-tf.abs(acc)) + x

    x = np.random.default_rng(9).standard_normal([4, 4]).astype(np.float32)
    results = {}
    for dev in (CPU, KVU):
        with tf.device(dev):
            xs = tf.identity(x)
            before = launches()
            values = [with_cond(xs, tf.constant(True)), with_cond(xs, tf.constant(False)),
                      with_loop(xs)]
            results[dev] = {"values": [v.numpy().tolist() for v in values],
                            "devices": [v.device for v in values],
                            "launches": launches() - before}
    print(json.dumps({"results": results, "clusters": cluster_nodes()}))
    """
)


def test_cond_and_while_loop_in_a_clustered_function(plugin, tmp_path):
    out = _run(plugin, _CONTROL_FLOW, tmp_path)
    kvu, cpu = out["results"]["/device:KVU:0"], out["results"]["/device:CPU:0"]
    assert all(d.endswith("device:KVU:0") for d in kvu["devices"]), kvu
    assert kvu["launches"] > 0 and cpu["launches"] == 0, out["results"]
    assert out["clusters"], out
    for got, want in zip(kvu["values"], cpu["values"]):
        assert abs(_array(got) - _array(want)).max() < 1e-5, (got, want)


_DUMPS = textwrap.dedent(
    """
    @tf.function
    def f(x):
        return tf.tanh(x * 2.0) + x

    x = np.array([0.5, -1.0, 2.0], np.float32)
    with tf.device(KVU):
        before = launches()
        got = f(tf.identity(x))
        launched = launches() - before
    print(json.dumps({"got": got.numpy().tolist(), "device": got.device, "launched": launched,
                      "want": (np.tanh(x * 2.0) + x).tolist(), "clusters": cluster_nodes()}))
    """
)


def _kvlo_directory(tensors):
    """The process's own directory of event files in KAVERO_KVLO_DUMPS_DIR, private to it."""
    (directory,) = tensors.glob("kavero_kvlo.*")
    assert directory.is_dir() and not directory.is_symlink(), directory
    assert directory.stat().st_mode & 0o777 == 0o700, oct(directory.stat().st_mode)
    return directory


def _traced_tensors(directory):
    """{op_name: tensor} of the debugger's graph execution traces in `directory`."""
    import tensorflow as tf
    from tensorflow.python.debug.lib import debug_events_reader

    traced = {}
    with debug_events_reader.DebugEventsReader(str(directory)) as reader:
        for event in reader.graph_execution_traces_iterators()[0]:
            trace = event.debug_event.graph_execution_trace
            traced[trace.op_name] = tf.make_ndarray(trace.tensor_proto)
    return traced


def test_tensor_dumps_record_what_enters_and_leaves_a_cluster(plugin, tmp_path):
    tensors = tmp_path / "tensors"
    out = _run(plugin, _DUMPS, tmp_path, {"KAVERO_KVLO_DUMPS_DIR": str(tensors)})
    assert out["device"].endswith("device:KVU:0") and out["launched"] >= 1, out
    assert abs(_array(out["got"]) - _array(out["want"])).max() < 1e-5, out
    (cluster,) = [name for name, _, _, _ in out["clusters"]]
    # Written when the process ended: the cluster's result as it left the launch node.
    traced = _traced_tensors(_kvlo_directory(tensors))
    assert cluster + ":0" in traced, sorted(traced)
    assert abs(traced[cluster + ":0"] - _array(out["want"])).max() < 1e-5, traced


_TWO_FUNCTIONS_DUMPED = textwrap.dedent(
    """
    @tf.function
    def f(x):
        return tf.tanh(x * 2.0) + x

    @tf.function
    def g(x):
        y = tf.sin(x) * 3.0
        return y, y + tf.cos(x)

    x = np.array([0.5, -1.0, 2.0], np.float32)
    with tf.device(KVU):
        f(tf.identity(x)), g(tf.identity(x)), f(tf.identity(x))
    y = np.sin(x) * 3.0
    print(json.dumps({"f": [(np.tanh(x * 2.0) + x).tolist()],
                      "g": [y.tolist(), (y + np.cos(x)).tolist()], "clusters": cluster_nodes()}))
    """
)


def test_tensorflows_debug_reader_loads_the_tensor_dumps(plugin, tmp_path):
    # What TensorBoard's debugger reads: every trace must name a graph and an op recorded in
    # the .graphs file, even when two functions' clusters feed on the same argument name, one
    # function runs twice and a cluster has a second output.
    from tensorflow.python.debug.lib import debug_events_reader

    tensors = tmp_path / "tensors"
    out = _run(plugin, _TWO_FUNCTIONS_DUMPED, tmp_path, {"KAVERO_KVLO_DUMPS_DIR": str(tensors)})
    clusters = sorted({name for name, _, _, _ in out["clusters"]})
    assert len(clusters) == 2, out["clusters"]
    with debug_events_reader.DebugDataReader(str(_kvlo_directory(tensors))) as reader:
        reader.update()
        traces = reader.graph_execution_traces()
        values = {}
        for trace in traces:
            (graph_id,) = trace.graph_ids
            op = reader.graph_by_id(graph_id).get_op_creation_digest(trace.op_name)
            assert (op.op_name, op.op_type) == (trace.op_name, trace.op_type), trace.op_name
            values.setdefault(trace.op_name, []).append(
                (op.op_type, reader.graph_execution_trace_to_tensor_value(trace)))
        # Each dumped tensor has an id of its own.
        tensor_ids = {reader.graph_execution_trace_to_tensor_id(t): t.op_name for t in traces}
        assert sorted(tensor_ids.values()) == sorted(values), tensor_ids
        digests = {d.op_name for d in reader.graph_op_digests()}
    assert digests == set(values), (digests, sorted(values))
    # f's cluster ran twice, g's once and has two outputs: which cluster is whose is told by the
    # number of its runs.
    by_runs = {len(values.get(name + ":0", [])): name for name in clusters}
    assert sorted(by_runs) == [1, 2], sorted(values)
    for runs, function in [(2, "f"), (1, "g")]:
        for slot, want in enumerate(out[function]):
            traced = values[f"{by_runs[runs]}:{slot}"]
            assert len(traced) == runs, (function, slot, traced)
            for op_type, value in traced:
                assert op_type in ("KaveroCluster", "KaveroLaunch"), (function, op_type)
                assert abs(value - _array(want)).max() < 1e-5, (function, slot, value, want)
    # The argument entering each cluster, as it was fed.
    fed = [value for runs in values.values() for op_type, value in runs if op_type == "_Arg"]
    assert len(fed) == 3, sorted(values)
    for value in fed:
        assert value.tolist() == [0.5, -1.0, 2.0], value


def _launch_nodes(dumps):
    """The launch nodes of the post-encapsulator dumps in `dumps`, as NodeDefs."""
    from google.protobuf import text_format
    from tensorflow.core.framework import graph_pb2

    nodes = []
    for path in sorted(dumps.glob("kavero_POST_REWRITE_FOR_EXEC_33_EncapsulatorPass*")):
        graph_def = text_format.Parse(path.read_text(), graph_pb2.GraphDef())
        nodes += [n for n in graph_def.node if n.op in ("KaveroCluster", "KaveroLaunch")]
    return nodes


@pytest.mark.parametrize("clustering", [True, False], ids=["clustered", "unclustered"])
def test_edge_check_passes_a_keras_fit_whose_clusters_have_host_results(tmp_path, clustering):
    # Keras's fit keeps its int64 step counters on the host, so a cluster that feeds them has
    # host-memory results behind one int32 placeholder output per argument; the check between
    # the segmenter and the encapsulator must read its out-edges against the real results.
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    env = {"TF_ENABLE_SANITY_EDGE_CHECK": "1", "TF_DUMP_GRAPH_PREFIX": str(dumps)}
    if not clustering:
        env["TF_DISABLE_VORUDE"] = "1"
    with KvuTester.fresh(env) as tester:
        tester.keras_fit_on_both()
    launch_nodes = _launch_nodes(dumps)
    if not clustering:
        assert not launch_nodes, [n.name for n in launch_nodes]
        return
    # The case under test was built: a launch node with arguments and host-memory results,
    # whose leading placeholder outputs feed nothing.
    shifted = [n for n in launch_nodes
               if n.attr["_output_hostmem"].list.i and n.attr["argsN"].list.type]
    assert shifted, [(n.name, n.attr["_output_hostmem"]) for n in launch_nodes]
