"""The device's graph passes in a real TensorFlow: with TF_DUMP_GRAPH_PREFIX set, every
registered pass leaves one dump per optimized graph, named kavero_<grouping>_<phase>_<pass>,
each grouping opening with a "Before" dump; TF_DUMP_GRAPH_FILTER keeps only the matching dumps;
TF_DUMP_OPS writes the per-graph statistics of ops placed on the CPU.

Each case runs a fresh interpreter: the dump filter and TensorFlow's dump-file numbering belong
to the process.
"""
import collections
import json
import pathlib
import re
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

# A tf.function on the device with one op pinned to the CPU; prints the result, its device and
# how many nodes the device executed.
_RUNNER = (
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
        @tf.function
        def step(x):
            y = x * 2.0 + 1.0
            with tf.device("/device:CPU:0"):
                z = tf.math.negative(y)
            return z * y

        before = device_counters(sys.argv[2]).nodes_executed
        with tf.device("/device:KVU:0"):
            result = step(tf.constant([1.0, 2.0, 3.0]))
        print(json.dumps({
            "value": result.numpy().tolist(),
            "device": result.device,
            "device_nodes": device_counters(sys.argv[2]).nodes_executed - before,
        }))
        """
    )
)

# Partition graphs are dumped one per device, the device's name joined to the pass name.
_DUMP = re.compile(
    r"kavero_([A-Z_]+?)_(\d{2,})_([A-Za-z0-9]+)(_job_[A-Za-z0-9_]+?)?(_\d+)?\.pbtxt")
_GROUPINGS_WITH_BEFORE = ("PRE_PLACEMENT", "POST_PLACEMENT", "POST_REWRITE_FOR_EXEC")
_GROUPINGS = _GROUPINGS_WITH_BEFORE + ("POST_PARTITIONING",)
# The passes of this framework; other rows join the table as their passes are built.
_FRAMEWORK_PASSES = {
    ("PRE_PLACEMENT", "99", "PlacerFallbackPass"),
    ("POST_REWRITE_FOR_EXEC", "15", "DumpOpsPass"),
    ("POST_REWRITE_FOR_EXEC", "03", "FixPlacerFallbackPass"),
    ("PRE_PLACEMENT", "97", "PlaceHighRanksOnCpu"),
    ("PRE_PLACEMENT", "98", "PlaceUnsupportedOpsOnCpu"),
    ("POST_PLACEMENT", "03", "ControlComputationPlacement"),
    ("POST_REWRITE_FOR_EXEC", "01", "GraphIdxPass"),
    ("POST_REWRITE_FOR_EXEC", "13", "PlacementOptimizerBeforeRava"),
    ("POST_REWRITE_FOR_EXEC", "30", "MarkerPass"),
    ("POST_REWRITE_FOR_EXEC", "32", "SegmenterPass"),
    ("POST_REWRITE_FOR_EXEC", "33", "EncapsulatorPass"),
    ("POST_PARTITIONING", "00", "BarrierPlacerPass"),
    ("POST_REWRITE_FOR_EXEC", "45", "SavePostOptimGraph"),
}


def _run(plugin, env, cwd):
    done = run_python(_RUNNER, plugin, runtime_path(), env=dict(env, TF_CPP_MIN_LOG_LEVEL="2"),
                      cwd=cwd, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    run = json.loads(done.stdout.strip().splitlines()[-1])
    y = [3.0, 5.0, 7.0]
    assert run["value"] == [-v * v for v in y]
    assert run["device"].endswith("/device:KVU:0")
    assert run["device_nodes"] > 0
    return run


def _dumps(directory):
    """Counter of (grouping, phase, pass) over the kavero_ dumps of `directory`."""
    counts = collections.Counter()
    for path in pathlib.Path(directory).iterdir():
        # Other kavero_ dumps (the segmenter's, the cluster compiler's) name no grouping.
        if not any(path.name.startswith(f"kavero_{g}_") for g in _GROUPINGS):
            continue
        match = _DUMP.fullmatch(path.name)
        assert match, f"unexpected dump name {path.name}"
        counts[match.group(1, 2, 3)] += 1
    return counts


def _graph(path):
    from google.protobuf import text_format
    from tensorflow.core.framework import graph_pb2

    return text_format.Parse(path.read_text(), graph_pb2.GraphDef())


def _op_types(path):
    return {node.op for node in _graph(path).node}


def test_every_pass_leaves_one_dump_per_graph(plugin, tmp_path):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    _run(plugin, {"TF_DUMP_GRAPH_PREFIX": str(dumps), "KVR_TF_GRAPH_DUMP": "2"}, tmp_path)

    counts = _dumps(dumps)
    befores = {g: counts[(g, "00", "Before")] for g in _GROUPINGS_WITH_BEFORE}
    assert all(n >= 1 for n in befores.values()), befores
    assert _FRAMEWORK_PASSES <= set(counts)
    for (grouping, phase, name), n in counts.items():
        # Each graph through a grouping passes every dumper of the grouping once.
        assert n == befores.get(grouping, n), (grouping, phase, name, n, befores)
    # A pass that changes nothing is still dumped, equal to the dump before it.
    assert (dumps / "kavero_POST_REWRITE_FOR_EXEC_15_DumpOpsPass.pbtxt").read_text() == (
        dumps / "kavero_POST_REWRITE_FOR_EXEC_14_RecreateScopedAllocatorAttr.pbtxt").read_text()
    # The dumps are graphs, the function's math among them; the save passes dump as well.
    assert "KaveroCluster" in _op_types(
        dumps / "kavero_POST_REWRITE_FOR_EXEC_45_SavePostOptimGraph.pbtxt")
    assert any(p.name.startswith("save_pass_") for p in dumps.iterdir())


def test_marker_names_the_cluster_of_the_device_math(plugin, tmp_path):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    _run(plugin, {"TF_DUMP_GRAPH_PREFIX": str(dumps),
                  "TF_DUMP_GRAPH_FILTER": "MarkerPass,_29_VariableRewriterPass"}, tmp_path)

    def clusters(name):
        nodes = _graph(dumps / name).node
        return {n.name: n.attr["kavero_cluster_attr"].s.decode()
                for n in nodes if "kavero_cluster_attr" in n.attr}, nodes

    before, _ = clusters("kavero_POST_REWRITE_FOR_EXEC_29_VariableRewriterPass.pbtxt")
    assert before == {}
    marked, nodes = clusters("kavero_POST_REWRITE_FOR_EXEC_30_MarkerPass.pbtxt")
    device_math = {n.name for n in nodes
                   if n.op in ("Mul", "AddV2") and n.device.endswith("KVU:0")}
    assert device_math, [(n.name, n.op, n.device) for n in nodes]
    assert device_math <= set(marked), marked
    assert all(re.fullmatch(r"kavero_cluster_\d+_\d+", marked[n]) for n in device_math), marked
    # The host op stays out of every cluster.
    assert not any(n.op == "Neg" and n.name in marked for n in nodes)


@pytest.mark.parametrize(
    "dump_filter, kept",
    [
        ("GraphIdxPass,POST_PLACEMENT_00",
         {("POST_REWRITE_FOR_EXEC", "01", "GraphIdxPass"), ("POST_PLACEMENT", "00", "Before")}),
        ("_Before", {(g, "00", "Before") for g in _GROUPINGS_WITH_BEFORE}),
        ("NoSuchPass,UnknownOpType", set()),
    ],
)
def test_filter_keeps_only_matching_dumps(plugin, tmp_path, dump_filter, kept):
    _run(plugin, {"TF_DUMP_GRAPH_PREFIX": str(tmp_path), "TF_DUMP_GRAPH_FILTER": dump_filter},
         tmp_path)
    assert set(_dumps(tmp_path)) == kept


def test_no_prefix_no_dumps(plugin, tmp_path):
    _run(plugin, {}, tmp_path)
    assert not [p for p in tmp_path.rglob("*") if p.name.startswith(("kavero_", "ops_stats_"))]


def test_op_dump_lists_the_ops_placed_on_the_cpu(plugin, tmp_path):
    stats_dir = tmp_path / "stats" / "nested"
    _run(plugin, {"TF_DUMP_OPS": str(stats_dir)}, tmp_path)

    (path,) = [p for p in stats_dir.iterdir() if "Neg" in p.read_text()]
    assert re.fullmatch(r"ops_stats_\d+\.txt", path.name)
    lines = path.read_text().splitlines()
    assert lines[:2] == ["List of ops assigned to CPU device:",
                         "# - [opname] [number of occurences]"]
    entries = dict(line[3:].rsplit(" ", 1) for line in lines[2:-1])
    assert all(line.startswith(" - ") for line in lines[2:-1])
    assert list(entries) == sorted(entries)
    assert int(entries["Neg"]) >= 1
    assert "Mul" not in entries  # the device's ops are not listed
    assert lines[-1] == f"Summary: {sum(map(int, entries.values()))} ops assigned to CPU"


# Two functions, each with its own op pinned to the CPU, and a third graph after them: each
# graph's statistics stay in a file of its own, named by its graph index.
_TWO_FUNCTIONS = """
import json, sys
import tensorflow as tf
tf.load_library(sys.argv[1])

@tf.function
def first(x):
    with tf.device("/device:CPU:0"):
        y = tf.math.negative(x)
    return y * 2.0

@tf.function
def second(x):
    with tf.device("/device:CPU:0"):
        y = tf.math.square(x)
    return y + 1.0

@tf.function
def third(x):
    return x - 1.0

with tf.device("/device:KVU:0"):
    x = tf.constant([1.0, 2.0])
    print(json.dumps([f(x).numpy().tolist() for f in (first, second, third)]))
"""


def test_op_dump_keeps_one_file_per_graph(plugin, tmp_path):
    stats_dir = tmp_path / "stats"
    done = run_python(_TWO_FUNCTIONS, plugin, cwd=tmp_path, timeout=300,
                      env={"TF_DUMP_OPS": str(stats_dir), "TF_CPP_MIN_LOG_LEVEL": "2"})
    assert done.returncode == 0, done.stderr[-4000:]
    assert json.loads(done.stdout.strip().splitlines()[-1]) == [
        [-2.0, -4.0], [2.0, 5.0], [0.0, 1.0]]
    listed = {}
    for path in stats_dir.iterdir():
        index = re.fullmatch(r"ops_stats_(\d+)\.txt", path.name).group(1)
        listed[int(index)] = {line[3:].rsplit(" ", 1)[0]
                              for line in path.read_text().splitlines() if line.startswith(" - ")}
    with_neg = [i for i, ops in listed.items() if "Neg" in ops]
    with_square = [i for i, ops in listed.items() if "Square" in ops]
    assert len(with_neg) == 1 and len(with_square) == 1, listed
    assert with_neg[0] < with_square[0], listed
    assert "Square" not in listed[with_neg[0]] and "Neg" not in listed[with_square[0]], listed
    # The third function's graph has a file too, later than both.
    assert max(listed) > with_square[0], listed
