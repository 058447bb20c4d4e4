"""Work the device cannot take runs on the host through the CPU fallback runtime.

A device kernel whose inputs exceed the device's rank runs its node on the host: its results
are the CPU's, handed back on KVU, without a device launch, and the device variables it uses
are mirrored by host shadows that are copied in and back under the variables' locks.

Each scenario group runs in a fresh interpreter with soft placement off; the stand-in's
counters tell what ran on the device.
"""
import json
import pathlib

import numpy as np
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
    """Runs the scenarios in one fresh interpreter whose event log goes to cwd/events; returns
    their results."""
    events = cwd / "events"
    env = dict(env or {}, TF_CAPTURE_RUNTIME_EVENTS_CONFIG=f"dir={events}")
    script = _PRELUDE + COUNTERS_PRELUDE + helpers + grouped_scenarios(bodies)
    out = run_python(script, plugin, runtime_path(), env=env, cwd=cwd, timeout=600)
    assert out.returncode == 0, out.stderr[-4000:]
    return json.loads(out.stdout.strip().splitlines()[-1])


def _events(directory, tag):
    """The text values of the events tagged `tag` in the log a finished process left there."""
    import tensorflow as tf

    found = []
    for path in sorted(pathlib.Path(directory, "events").glob("*")):
        for event in tf.compat.v1.train.summary_iterator(str(path)):
            for value in event.summary.value:
                if value.tag == tag:
                    found.append(tf.make_ndarray(value.tensor).ravel()[0].decode())
    return found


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


# ---- clusters that fail on the device ---------------------------------------------------------

_CLUSTERS = """
def cluster_graph(function, inputs, op="KaveroCluster", name="cluster", gd=None):
    # `gd` (a new GraphDef by default) with `function` in its library, the inputs (name, dtype)
    # as CPU placeholders or, for resources, KVU VarHandleOps named after the input, and one
    # cluster node `name` of `op` calling the function.
    gd = gd if gd is not None else tf.compat.v1.GraphDef()
    fdef = function.function_def
    gd.library.function.add().CopyFrom(fdef)
    present = {n.name for n in gd.node}
    for input_name, dtype in inputs:
        if input_name in present:
            continue
        node = gd.node.add(name=input_name)
        if dtype == tf.resource:
            node.op, node.device = "VarHandleOp", KVU
            node.attr["dtype"].type = tf.float32.as_datatype_enum
            node.attr["shape"].shape.unknown_rank = True
            node.attr["shared_name"].s = input_name.encode()
        else:
            node.op, node.device = "Placeholder", CPU
            node.attr["dtype"].type = dtype.as_datatype_enum
    node = gd.node.add(name=name, op=op, device=KVU)
    node.input.extend([n for n, _ in inputs])
    node.attr["argsN"].list.type.extend([d.as_datatype_enum for _, d in inputs])
    node.attr["resN"].list.type.extend([a.type for a in fdef.signature.output_arg])
    node.attr["function"].func.name = fdef.signature.name
    node.attr["kavero_dynamic_inputs"].list.i.extend([])
    node.attr["kavero_dynamic_outputs"].list.i.extend([])
    if op != "KaveroLaunchCpuBackend":
        node.attr["graph_time_id"].i = 0
    return gd

def session(gd):
    graph = tf.Graph()
    with graph.as_default():
        tf.graph_util.import_graph_def(gd, name="")
    config = tf.compat.v1.ConfigProto(allow_soft_placement=False)
    return tf.compat.v1.Session(graph=graph, config=config)

@tf.function
def train_step(w, b, x, t):
    # One step of a per-element linear model y = x * w + b with the squared error's gradient,
    # elementwise only, so that every node has a device kernel.
    err = x * tf.raw_ops.ReadVariableOp(resource=w, dtype=tf.float32) + \\
        tf.raw_ops.ReadVariableOp(resource=b, dtype=tf.float32) - t
    tf.raw_ops.AssignSubVariableOp(resource=w, value=0.2 * err * x)
    tf.raw_ops.AssignSubVariableOp(resource=b, value=0.2 * err)
    return err * err

STEP = train_step.get_concrete_function(
    tf.TensorSpec([], tf.resource), tf.TensorSpec([], tf.resource),
    tf.TensorSpec([4], tf.float32), tf.TensorSpec([4], tf.float32))
# The recipe of the whole cluster is named after its function (sub-clusters after the node).
TOP_RECIPE = "recipe:" + STEP.function_def.signature.name
W0, B0 = np.array([0.5, -1, 2, 0], np.float32), np.array([0.1, 0.2, -0.3, 0], np.float32)
DATA = [(np.array([1, 2, 3, -1], np.float32) * (k + 1), np.array([2, -1, 0.5, 1], np.float32))
        for k in range(3)]

def train_on_cluster(name="cluster"):
    # Three steps through one cluster node; the variables live on KVU.
    sess = session(cluster_graph(STEP, [("w", tf.resource), ("b", tf.resource),
                                        ("x", tf.float32), ("t", tf.float32)], name=name))
    g = sess.graph
    with g.as_default(), tf.device(KVU):
        w, b = g.get_tensor_by_name("w:0"), g.get_tensor_by_name("b:0")
        init = [tf.raw_ops.AssignVariableOp(resource=w, value=W0),
                tf.raw_ops.AssignVariableOp(resource=b, value=B0)]
        read = [tf.raw_ops.ReadVariableOp(resource=w, dtype=tf.float32),
                tf.raw_ops.ReadVariableOp(resource=b, dtype=tf.float32)]
    sess.run(init)
    losses, error = [], None
    before = launches()
    try:
        for x, t in DATA:
            losses.append(sess.run(name + ":0", {"x:0": x, "t:0": t}).tolist())
    except Exception as e:
        error = [type(e).__name__, str(e)]
    used = launches() - before
    weights = [r.tolist() for r in sess.run(read)]
    return {"losses": losses, "weights": weights, "error": error, "launches": used}

def train_on_cpu():
    with tf.device(CPU):
        w, b = tf.Variable(W0), tf.Variable(B0)
        losses = [STEP(w.handle, b.handle, tf.constant(x), tf.constant(t)).numpy().tolist()
                  for x, t in DATA]
        return {"losses": losses, "weights": [w.numpy().tolist(), b.numpy().tolist()]}

"""

_RESCUE = {
    # The device refuses to compile the training step's cluster: "allow" promotes the cluster to
    # the host on its first call, and every step then runs there.
    "allow_compile": """
        import os
        os.environ["KVUSIM_FAIL_COMPILE"] = TOP_RECIPE
        got = train_on_cluster()
        os.environ.pop("KVUSIM_FAIL_COMPILE")
        return {"got": got, "want": train_on_cpu()}
    """,
    # The recipe compiles but its launch is refused.
    "allow_launch": """
        import os
        os.environ["KVUSIM_FAIL_LAUNCH"] = TOP_RECIPE
        got = train_on_cluster()
        os.environ.pop("KVUSIM_FAIL_LAUNCH")
        return {"got": got, "want": train_on_cpu()}
    """,
}

# The whole cluster's recipe fails to compile, its sub-clusters' do not (they are named after the
# node): each strategy splits it, and the sub-clusters run on the device. The strategy is read
# when a cluster op is made, so each one gets a node of its own.
_SPLITS = {
    "splits": """
        import os
        os.environ["KVUSIM_FAIL_COMPILE"] = TOP_RECIPE
        results = {}
        for strategy in ("default", "SimpleRPO", "LongestPath"):
            os.environ["TF_CPU_FALLBACK_SPLITTING_STRATEGY"] = strategy
            results[strategy] = train_on_cluster("split_" + strategy)
        return {"got": results, "want": train_on_cpu()}
    """,
}

_POLICIES = {
    # "off": the device's refusal is the step's failure and no step is applied.
    "off": """
        import os
        os.environ["KVUSIM_FAIL_COMPILE"] = TOP_RECIPE
        return train_on_cluster()
    """,
    # "force": every cluster runs on the host from the start; nothing is compiled or launched.
    "force": """
        return {"got": train_on_cluster(), "want": train_on_cpu()}
    """,
    # A bfloat16 cluster on the host computes in float between its bfloat16 inputs and outputs.
    "force_bf16": """
        @tf.function
        def f(x, y):
            return tf.tanh(x * y + 0.5) * y - x
        spec = tf.TensorSpec([64], tf.bfloat16)
        sess = session(cluster_graph(f.get_concrete_function(spec, spec),
                                     [("x", tf.bfloat16), ("y", tf.bfloat16)]))
        rng = np.random.default_rng(5)
        x, y = (rng.uniform(-3, 3, 64).astype(tf.bfloat16.as_numpy_dtype) for _ in range(2))
        got = sess.run("cluster:0", {"x:0": x, "y:0": y}).astype(np.float32)
        with tf.device(CPU):
            want = tf.cast(f(tf.constant(x), tf.constant(y)), tf.float32).numpy()
        return {"got": got.tolist(), "want": want.tolist(),
                "dtype": sess.graph.get_tensor_by_name("cluster:0").dtype.name}
    """,
    # Bad input, forced onto the host: a cluster whose host copy cannot be built (an op with a
    # device kernel only), and one whose host run fails after an assignment; neither ends the
    # process, and the variable the failing run assigned keeps its device value.
    "force_bad_input": """
        from tensorflow.python.framework import op_def_registry
        out = op_def_registry.get("KaveroGelu").output_arg[0].name
        gelu = Body("gelu", [("g", "KaveroGelu", ["x"], {"T": tf.float32, "approximate": False})],
                    {"y": ("g:%s:0" % out, tf.float32)}, inputs=[("x", tf.float32)])
        @tf.function
        def assign_then_fail(v, x):
            tf.raw_ops.AssignVariableOp(resource=v, value=x)
            return tf.debugging.check_numerics(x / 0.0 * 0.0, "poisoned")
        spec = tf.TensorSpec([3], tf.float32)
        gd = cluster_graph(gelu, [("x", tf.float32)], name="gelu_c")
        cluster_graph(assign_then_fail.get_concrete_function(tf.TensorSpec([], tf.resource), spec),
                      [("v", tf.resource), ("x", tf.float32)], name="failing", gd=gd)
        sess = session(gd)
        with sess.graph.as_default(), tf.device(KVU):
            v = sess.graph.get_tensor_by_name("v:0")
            init = tf.raw_ops.AssignVariableOp(resource=v, value=tf.constant([7.0, 8.0, 9.0]))
            read = tf.raw_ops.ReadVariableOp(resource=v, dtype=tf.float32)
        sess.run(init)
        errors = {}
        for node in ("gelu_c", "failing"):
            try:
                sess.run(node + ":0", {"x:0": np.ones([3], np.float32)})
                errors[node] = None
            except Exception as e:
                errors[node] = [type(e).__name__, str(e)]
        return {"errors": errors, "v": sess.run(read).tolist()}
    """,
}

_SHADOWS = """
from tensorflow.core.framework import function_pb2, tensor_shape_pb2

class Body:
    # A cluster function written as a FunctionDef, for bodies that name variables themselves or
    # hold ops Python has no wrapper for.
    def __init__(self, name, nodes, outputs, inputs=()):
        self.function_def = function_pb2.FunctionDef()
        self.function_def.signature.name = name
        for arg, dtype in inputs:
            self.function_def.signature.input_arg.add(name=arg, type=dtype.as_datatype_enum)
        for out, (source, dtype) in outputs.items():
            self.function_def.signature.output_arg.add(name=out, type=dtype.as_datatype_enum)
            self.function_def.ret[out] = source
        for name, op, inputs, attrs in nodes:
            node = self.function_def.node_def.add(name=name, op=op)
            node.input.extend(inputs)
            for key, value in attrs.items():
                if isinstance(value, tf.DType):
                    node.attr[key].type = value.as_datatype_enum
                elif isinstance(value, bool):
                    node.attr[key].b = value
                elif isinstance(value, bytes):
                    node.attr[key].s = value
                elif isinstance(value, float):
                    node.attr[key].tensor.CopyFrom(tf.make_tensor_proto(value, tf.float32))
                elif value == "scalar":
                    node.attr[key].shape.CopyFrom(tensor_shape_pb2.TensorShapeProto())

def handle(name, shared):
    return (name, "VarHandleOp", [], {"dtype": tf.float32, "shape": "scalar",
                                      "shared_name": shared, "container": b""})

def read_body(name, shared, plus=0.0):
    # Reads the variable `shared` through a handle of its own and returns the value + plus.
    return Body(name, [handle("h", shared),
                       ("read", "ReadVariableOp", ["h:resource:0"], {"dtype": tf.float32}),
                       ("plus", "Const", [], {"dtype": tf.float32, "value": plus}),
                       ("sum", "AddV2", ["read:value:0", "plus:output:0"], {"T": tf.float32})],
                {"out": ("sum:z:0", tf.float32)})

BUMP = Body("bump", [handle("h", b"counter"),
                     ("one", "Const", [], {"dtype": tf.float32, "value": 1.0}),
                     ("add", "AssignAddVariableOp", ["h:resource:0", "one:output:0"],
                      {"dtype": tf.float32}),
                     ("read", "ReadVariableOp", ["h:resource:0", "^add"], {"dtype": tf.float32})],
            {"out": ("read:value:0", tf.float32)})

def host_node(body, name, gd):
    return cluster_graph(body, [], op="KaveroLaunchCpuBackend", name=name, gd=gd)

def device_variable(g, shared):
    with g.as_default(), tf.device(KVU):
        return tf.raw_ops.VarHandleOp(dtype=tf.float32, shape=[], shared_name=shared)
"""

_SHADOW_SCENARIOS = {
    # A host cluster bumps a variable it names itself while device launches bump the same
    # variable from another thread: every bump lands.
    "host_and_device_bumps": """
        gd = host_node(BUMP, "bump", tf.compat.v1.GraphDef())
        sess = session(gd)
        h = device_variable(sess.graph, "counter")
        with sess.graph.as_default(), tf.device(KVU):
            init = tf.raw_ops.AssignVariableOp(resource=h, value=tf.constant(0.0))
            device_bump = tf.raw_ops.AssignAddVariableOp(resource=h, value=tf.constant(1.0))
            read = tf.raw_ops.ReadVariableOp(resource=h, dtype=tf.float32)
        sess.run(init)
        n = 40
        before = launches()
        errors = in_threads(2, lambda t: [sess.run("bump:0" if t == 0 else device_bump)
                                          for _ in range(n)])
        return {"errors": errors, "final": float(sess.run(read)), "expected": 2.0 * n,
                "launches": launches() - before, "device_calls": n}
    """,
    # A host cluster's first assignment of a variable that exists on the device but holds no
    # value gives the device variable that value.
    "first_assignment": """
        @tf.function
        def assign(v, x):
            tf.raw_ops.AssignVariableOp(resource=v, value=x)
            return x * 2.0
        fn = assign.get_concrete_function(tf.TensorSpec([], tf.resource),
                                          tf.TensorSpec([2], tf.float32))
        gd = cluster_graph(fn, [("fresh", tf.resource), ("x", tf.float32)],
                           op="KaveroLaunchCpuBackend", name="first")
        sess = session(gd)
        with sess.graph.as_default(), tf.device(KVU):
            h = sess.graph.get_tensor_by_name("fresh:0")
            initialised = tf.raw_ops.VarIsInitializedOp(resource=h)
            read = tf.raw_ops.ReadVariableOp(resource=h, dtype=tf.float32)
        before = bool(sess.run(initialised))
        doubled = sess.run("first:0", {"x:0": np.array([1.5, -2], np.float32)}).tolist()
        return {"before": before, "doubled": doubled, "after": sess.run(read).tolist()}
    """,
    # A host cluster that only reads a variable leaves its value as it was.
    "read_only": """
        gd = host_node(read_body("reader", b"kept", 0.5), "reader", tf.compat.v1.GraphDef())
        sess = session(gd)
        h = device_variable(sess.graph, "kept")
        with sess.graph.as_default(), tf.device(KVU):
            init = tf.raw_ops.AssignVariableOp(resource=h, value=tf.constant(3.25))
            read = tf.raw_ops.ReadVariableOp(resource=h, dtype=tf.float32)
        sess.run(init)
        got = [float(sess.run("reader:0")) for _ in range(2)]
        return {"got": got, "kept": float(sess.run(read))}
    """,
    # Reading a variable that was never assigned fails as on the CPU, and the variable stays
    # uninitialised on the device.
    "uninitialised": """
        gd = host_node(read_body("ghost_reader", b"ghost"), "ghost_reader",
                       tf.compat.v1.GraphDef())
        sess = session(gd)
        h = device_variable(sess.graph, "ghost")
        with sess.graph.as_default(), tf.device(KVU):
            initialised = tf.raw_ops.VarIsInitializedOp(resource=h)
        outcome = []
        for device in (KVU, CPU):
            try:
                if device == KVU:
                    sess.run("ghost_reader:0")
                else:
                    with tf.device(CPU):
                        tf.raw_ops.ReadVariableOp(
                            resource=tf.raw_ops.VarHandleOp(dtype=tf.float32, shape=[],
                                                            shared_name="ghost_cpu"),
                            dtype=tf.float32)
                outcome.append(None)
            except Exception as e:
                outcome.append(type(e).__name__)
        return {"kvu": outcome[0], "cpu": outcome[1],
                "initialised": bool(sess.run(initialised))}
    """,
}


def _close(got, want):
    for g, w in zip(got, want):
        np.testing.assert_allclose(np.array(g), np.array(w), rtol=1e-6, atol=1e-6)


@pytest.fixture(scope="module")
def rescue(plugin, tmp_path_factory):
    # Promotion of the whole cluster, without splitting first.
    cwd = tmp_path_factory.mktemp("host_rescue")
    results = _run(plugin, _RESCUE, cwd, helpers=_CLUSTERS,
                   env={"TF_CPU_FALLBACK_SPLITTING_STRATEGY": "Everything"})
    return results, _events(cwd, "cpu_fallback")


def test_cluster_refused_by_the_compiler_is_rescued_on_the_host(rescue):
    results, fallbacks = rescue
    result = scenario_result(results, "allow_compile")
    got, want = result["got"], result["want"]
    assert got["error"] is None
    _close(got["losses"], want["losses"])
    _close(got["weights"], want["weights"])
    assert got["launches"] == 0  # promoted on the first call, never launched
    # One promotion per rescued scenario, each logged with the cluster node's name.
    assert fallbacks == ["cluster", "cluster"]


def test_cluster_whose_launch_fails_is_rescued_on_the_host(rescue):
    result = scenario_result(rescue[0], "allow_launch")
    assert result["got"]["error"] is None
    assert result["got"]["launches"] == 0
    _close(result["got"]["losses"], result["want"]["losses"])
    _close(result["got"]["weights"], result["want"]["weights"])


@pytest.fixture(scope="module")
def policies(plugin, tmp_path_factory):
    results = {}
    for mode, names in (("off", ["off"]), ("force", ["force", "force_bf16", "force_bad_input"])):
        bodies = {name: _POLICIES[name] for name in names}
        cwd = tmp_path_factory.mktemp("policy_" + mode)
        results.update(_run(plugin, bodies, cwd, env={"TF_CPU_RUNTIME_FALLBACK": mode},
                            helpers=_CLUSTERS + _SHADOWS))
        results[mode + "_compilations"] = len(_events(cwd, "graph_compilation"))
    return results


def test_policy_off_raises_the_device_error(policies):
    result = scenario_result(policies, "off")
    assert result["losses"] == []
    assert result["error"][0] == "InternalError", result["error"]
    assert "Unable to compile recipe for function_def __inference_train_step" in result["error"][1]
    # No step was applied.
    assert result["weights"] == [[0.5, -1, 2, 0], [pytest.approx(0.1), pytest.approx(0.2),
                                                   pytest.approx(-0.3), 0]]


def test_policy_force_trains_wholly_on_the_host(policies):
    result = scenario_result(policies, "force")
    got, want = result["got"], result["want"]
    assert got["error"] is None
    _close(got["losses"], want["losses"])
    _close(got["weights"], want["weights"])
    assert got["launches"] == 0
    assert policies["force_compilations"] == 0


def test_bfloat16_cluster_on_the_host_equals_the_cpu_within_bfloat16_tolerance(policies):
    result = scenario_result(policies, "force_bf16")
    assert result["dtype"] == "bfloat16"
    got, want = np.array(result["got"]), np.array(result["want"])
    # The CPU rounds every step to bfloat16, the host rounds once: a few bfloat16 ulps apart.
    np.testing.assert_allclose(got, want, rtol=3 * 2.0**-8, atol=2.0**-7)
    assert not np.array_equal(got, np.zeros_like(got))


def test_bad_input_on_the_host_fails_naming_the_cluster(policies):
    result = scenario_result(policies, "force_bad_input")
    errors = result["errors"]
    assert errors["gelu_c"][0] == "NotFoundError", errors
    assert "'KaveroGelu' OpKernel for 'CPU'" in errors["gelu_c"][1]
    assert "while preparing cluster gelu_c for the host" in errors["gelu_c"][1]
    assert errors["failing"][0] == "InvalidArgumentError", errors
    assert "poisoned" in errors["failing"][1]
    assert "while running cluster failing on the host" in errors["failing"][1]
    # The failed run assigned the variable on the host only: nothing was copied back.
    assert result["v"] == [7.0, 8.0, 9.0]


@pytest.fixture(scope="module")
def shadows(plugin, tmp_path_factory):
    return _run(plugin, _SHADOW_SCENARIOS, tmp_path_factory.mktemp("host_shadows"),
                helpers=_CLUSTERS + _SHADOWS)


def test_host_and_device_updates_of_one_variable_lose_nothing(shadows):
    result = scenario_result(shadows, "host_and_device_bumps")
    assert result["errors"] == []
    assert result["final"] == result["expected"]
    # The device thread's bumps were launches; the host cluster's were not.
    assert result["launches"] == result["device_calls"]


def test_first_host_assignment_initialises_the_device_variable(shadows):
    result = scenario_result(shadows, "first_assignment")
    assert result["before"] is False
    assert result["doubled"] == [3.0, -4.0]
    assert result["after"] == [1.5, -2.0]


def test_host_cluster_that_only_reads_leaves_the_variable(shadows):
    result = scenario_result(shadows, "read_only")
    assert result["got"] == [3.75, 3.75]
    assert result["kept"] == 3.25


def test_host_read_of_uninitialised_variable_fails_like_the_cpu(shadows):
    result = scenario_result(shadows, "uninitialised")
    assert result["cpu"] == "FailedPreconditionError"
    assert result["kvu"] == result["cpu"]
    assert result["initialised"] is False


def test_dump_directory_of_a_cluster_name_stays_inside_the_prefix(plugin, tmp_path):
    prefix = tmp_path / "dumps"
    body = {"dump": """
        gd = host_node(read_body("dumped", b"dumped_var", 1.0), "x/../../y",
                       tf.compat.v1.GraphDef())
        sess = session(gd)
        h = device_variable(sess.graph, "dumped_var")
        with sess.graph.as_default(), tf.device(KVU):
            sess.run(tf.raw_ops.AssignVariableOp(resource=h, value=tf.constant(2.0)))
        return float(sess.run("x/../../y:0"))
    """}
    results = _run(plugin, body, tmp_path, helpers=_CLUSTERS + _SHADOWS,
                   env={"TF_DUMP_GRAPH_PREFIX": str(prefix),
                        "TF_CPP_VMODULE": "cpu_runner_factory=1"})
    assert scenario_result(results, "dump") == 3.0
    # The graph passes dump beside them at the top; the host runner's six stages go into one
    # directory named after the cluster, made one safe component.
    dumps = sorted(p.relative_to(prefix).as_posix() for p in prefix.rglob("*") if p.is_file())
    ours = [d for d in dumps if "/" in d]
    assert all(d.startswith("x_.._.._y_cpu/") for d in ours), ours
    assert [d.split("/")[1][:2] for d in ours] == ["00", "01", "02", "03", "04", "05"], ours
    # Nothing was written beside the prefix.
    assert not [p for p in tmp_path.rglob("*_cpu") if prefix not in p.parents]


@pytest.fixture(scope="module")
def splits(plugin, tmp_path_factory):
    cwd = tmp_path_factory.mktemp("host_splits")
    dumps = cwd / "dumps"
    results = _run(plugin, _SPLITS, cwd, helpers=_CLUSTERS,
                   env={"TF_DUMP_GRAPH_PREFIX": str(dumps), "TF_CPP_VMODULE": "cgraph_runner=1"})
    split_dumps = sorted(p.name for p in (dumps / "graph_splitting").glob("*"))
    return scenario_result(results, "splits"), split_dumps, _events(cwd, "cpu_fallback")


@pytest.mark.parametrize("strategy", ["default", "SimpleRPO", "LongestPath"])
def test_split_cluster_runs_its_subclusters_on_the_device(splits, strategy):
    result, dumps, fallbacks = splits
    got, want = result["got"][strategy], result["want"]
    assert got["error"] is None
    _close(got["losses"], want["losses"])
    _close(got["weights"], want["weights"])
    # Sub-clusters ran on the device (several launches per step), none was promoted, and the
    # split was dumped, one file per sub-cluster of the first split.
    assert got["launches"] > 3, got
    assert fallbacks == []
    ours = [d for d in dumps if "_split_" + strategy + "_1_" in d]
    assert len(ours) >= 2, dumps
