"""Graph save passes: KVR_TF_GRAPH_DUMP makes the plug-in save the graph of each optimization
grouping into TF_DUMP_GRAPH_PREFIX.

Each case runs a fresh interpreter, because the dump level, the serial numbers and the dump
directory belong to the process.
"""
import pathlib
import re
import textwrap

import pytest

from conftest import run_python

# Loads the plug-in and runs one small graph, either as a tf.function or in a v1 session.
_RUNNER = textwrap.dedent(
    """
    import sys
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    if sys.argv[2] == "function":
        @tf.function
        def scale_and_shift(x):
            return x * 2.0 + 1.0
        print(scale_and_shift(tf.constant([1.0, 2.0])).numpy())
    else:
        graph = tf.Graph()
        with graph.as_default():
            a = tf.constant([1.0, 2.0], name="A")
            b = tf.multiply(a, 3.0, name="B")
        with tf.compat.v1.Session(graph=graph) as session:
            print(session.run(b))
    """
)

_SAVE_FILE = re.compile(
    r"save_pass_(PrePlacement|PostPlacement|PostRewriteForExec|PostPartitioning)"
    r"_(\d{4,})(?:_(\d{4,}))?\.pbtxt"
)
_BEFORE_PARTITIONING = ("PrePlacement", "PostPlacement", "PostRewriteForExec")
_ALL_PHASES = _BEFORE_PARTITIONING + ("PostPartitioning",)
# The multiplication: the op itself before clustering, the cluster node holding it after.
_MATH = {"Mul", "KaveroCluster"}


def _run(plugin, mode, env_updates, cwd):
    env = dict(env_updates, TF_CPP_MIN_LOG_LEVEL="2")
    done = run_python(_RUNNER, plugin, mode, env=env, cwd=cwd, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]


def _saves(directory):
    """{file name: (phase, serial, partition index or None)} of the save-pass files."""
    saves = {}
    for path in pathlib.Path(directory).iterdir():
        match = _SAVE_FILE.fullmatch(path.name)
        if match:
            index = int(match.group(3)) if match.group(3) is not None else None
            saves[path.name] = (match.group(1), int(match.group(2)), index)
    return saves


def _op_types(path):
    from google.protobuf import text_format
    from tensorflow.core.framework import graph_pb2

    graph_def = text_format.Parse(path.read_text(), graph_pb2.GraphDef())
    return {node.op for node in graph_def.node}


@pytest.mark.parametrize(
    "level, extra_env, phases",
    [
        ("2", {}, _ALL_PHASES),
        ("9", {}, _ALL_PHASES),
        ("1", {}, ("PostPartitioning",)),
        ("0", {}, ()),
        ("abc", {}, ()),  # not a number: level 0
        # The filter narrows the plug-in's named dumps only; the save passes ignore it.
        ("2", {"TF_DUMP_GRAPH_FILTER": "matches_nothing"}, _ALL_PHASES),
    ],
)
def test_levels_choose_the_saved_groupings(plugin, tmp_path, level, extra_env, phases):
    dumps = tmp_path / "dumps"
    dumps.mkdir()
    env = {"KVR_TF_GRAPH_DUMP": level, "TF_DUMP_GRAPH_PREFIX": str(dumps), **extra_env}
    _run(plugin, "function", env, cwd=tmp_path)

    saves = _saves(dumps)
    assert {phase for phase, _, _ in saves.values()} == set(phases)
    assert not _saves(tmp_path)  # nothing in the working directory

    partition_ops = set()
    for name, (phase, serial, index) in saves.items():
        assert (index is not None) == (phase == "PostPartitioning"), name
        # Every saved graph parses as a GraphDef. Whole graphs still hold the function's math;
        # after partitioning it sits in one partition (another device's holds only transfers).
        ops = _op_types(dumps / name)
        if phase == "PostPartitioning":
            partition_ops |= ops
        else:
            assert ops & _MATH, name
    if "PostPartitioning" in phases:
        assert partition_ops & _MATH

    # One serial per save: the three main graphs take distinct numbers, and the partition
    # graphs of one call share the number of that call.
    main_serials = [serial for phase, serial, _ in saves.values() if phase != "PostPartitioning"]
    assert len(main_serials) == len(set(main_serials))
    partition_serials = {s for p, s, _ in saves.values() if p == "PostPartitioning"}
    assert not partition_serials & set(main_serials)


def test_fresh_session_numbers_saves_in_grouping_order(plugin, tmp_path):
    env = {"KVR_TF_GRAPH_DUMP": "2", "TF_DUMP_GRAPH_PREFIX": str(tmp_path)}
    _run(plugin, "session", env, cwd=tmp_path)

    saves = _saves(tmp_path)
    main = {phase: serial for phase, serial, index in saves.values() if index is None}
    assert main == {"PrePlacement": 0, "PostPlacement": 1, "PostRewriteForExec": 2}
    partitions = sorted((serial, index) for p, serial, index in saves.values() if index is not None)
    assert partitions and all(serial == 3 for serial, _ in partitions)
    assert [index for _, index in partitions] == list(range(len(partitions)))
    # Whole graphs hold the multiplication; after partitioning it sits in the partition of the
    # device it was placed on (the other partitions hold only transfers).
    partition_ops = set()
    for name, (phase, _, index) in saves.items():
        if index is None:
            assert _op_types(tmp_path / name) & _MATH, name
        else:
            partition_ops |= _op_types(tmp_path / name)
    assert partition_ops & _MATH


# An empty prefix must not turn into the root directory ("" + "/" + file).
@pytest.mark.parametrize("prefix", [None, ""])
def test_unset_or_empty_prefix_saves_into_the_working_directory(plugin, tmp_path, prefix):
    env = {"KVR_TF_GRAPH_DUMP": "1"}
    if prefix is not None:
        env["TF_DUMP_GRAPH_PREFIX"] = prefix
    _run(plugin, "session", env, cwd=tmp_path)
    saves = _saves(tmp_path)
    assert saves
    assert {phase for phase, _, _ in saves.values()} == {"PostPartitioning"}
