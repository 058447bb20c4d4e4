"""The stand-in runtime's outputs and the fallback log when processes of one program share them:
the graph-symbol files of GRAPH_VISUALIZATION=1 (named by recipe in the working directory, so
the same names in every process, and read back by the plug-in right after the runtime wrote
them), the call trace KVUSIM_TRACE and TF_KVU_FALLBACK_LOG (one file appended to by every
process, from several threads). A reader looking at a graph-symbol file, during the run or after
a writer died in the middle of one (and of a graph dump, TF_DUMP_GRAPH_PREFIX), finds one whole
file; every line of the shared logs is one process's whole record, long ones too."""
import re
import subprocess
import sys

import pytest

from conftest import child_env, plugin_path, run_beside_a_reader, run_dying_in_a_write

_CHILDREN = 3
_SHAPES = 10        # batch sizes each child compiles its deep function for: one recipe each
_FAILING = 4        # functions of each child whose launches the stand-in refuses
_MARK = "x" * 4500  # in a scope of every deep node's name: trace lines longer than 4 KiB

# Child k: waits for the others, then runs two threads at once. One compiles a function of
# 20 * (k + 1) steps (its own graph under the recipe names that every child gives its
# clusters) for several batch sizes, its nodes named in the scope "p<k>_" + _MARK; the other
# calls functions whose launches KVUSIM_FAIL_LAUNCH refuses, each rescued on the host (two
# lines of the fallback log each).
_CHILD = f"""
import os, pathlib, sys, threading, time
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
me, root = int(sys.argv[2]), pathlib.Path(sys.argv[3])
steps = 20 * (me + 1)

@tf.function
def deep(x):
    with tf.device("/device:KVU:0"), tf.name_scope("p%d_{_MARK}" % me):
        for _ in range(steps):
            x = tf.nn.relu(x * 0.5 + 0.25)
        return x

def failing(j):
    @tf.function
    def g(x):
        with tf.device("/device:KVU:0"):
            return tf.math.tanh(x * float(j + 1))
    return g

errors = []

def run_deep():
    try:
        for n in range(1, {_SHAPES} + 1):
            x = np.linspace(-2, 2, n * 8, dtype=np.float32).reshape(n, 8)
            got = deep(tf.constant(x))
            assert got.device.endswith("KVU:0"), got.device
            want = x
            for _ in range(steps):
                want = np.maximum(want * np.float32(0.5) + np.float32(0.25), 0)
            np.testing.assert_allclose(got.numpy(), want, rtol=1e-6)
    except BaseException as error:
        errors.append(error)

def run_failing():
    try:
        x = np.linspace(-1, 1, 6, dtype=np.float32).reshape(2, 3)
        for j in range({_FAILING}):
            got = failing(j)(tf.constant(x))
            np.testing.assert_allclose(got.numpy(), np.tanh(x * (j + 1)), rtol=1e-6)
    except BaseException as error:
        errors.append(error)

# TensorFlow 2.8's op dispatcher fills a cache of argument types at an API's first calls and is
# not safe for two threads tracing at once while it does (a crash in its instance check): the
# main thread traces both kinds of function first, so that the threads find it filled.
deep.get_concrete_function(tf.TensorSpec([1, 8], tf.float32))
failing(0).get_concrete_function(tf.TensorSpec([2, 3], tf.float32))
(root / f"ready_{{me}}").touch()
deadline = time.monotonic() + 120
while not all((root / f"ready_{{k}}").exists() for k in range({_CHILDREN})):
    if time.monotonic() > deadline:
        sys.exit(3)
    time.sleep(0.01)
threads = [threading.Thread(target=run_deep), threading.Thread(target=run_failing)]
for t in threads:
    t.start()
for t in threads:
    t.join(timeout=300)
assert not any(t.is_alive() for t in threads) and not errors, errors
print("pid", os.getpid())
"""


def _symbol_file_problem(text):
    """What is wrong with a graph-symbol file's text (None when it is one whole GraphDef in text
    form: never empty, it ends with its last node's closing brace)."""
    if not text.endswith("}\n") or text.count("{") != text.count("}") or "\0" in text:
        return f"not one whole graph ({len(text)} bytes, ends {text[-60:]!r})"
    return None


def _symbol_files(directory):
    return [p for p in directory.glob("*-symbol.pbtxt") if not p.name.startswith(".")]


@pytest.fixture(scope="module")
def shared_run(tmp_path_factory):
    root = tmp_path_factory.mktemp("runtime_outputs")
    work = root / "work"  # the children's shared working directory
    work.mkdir()
    env = child_env({"GRAPH_VISUALIZATION": "1", "KVUSIM_TRACE": str(root / "trace.log"),
                     "TF_KVU_FALLBACK_LOG": str(root / "fallback.log"),
                     "KVUSIM_FAIL_LAUNCH": "tanh*",
                     # A child that crashes shows where each of its threads was.
                     "PYTHONFAULTHANDLER": "1"})
    children = [subprocess.Popen([sys.executable, "-c", _CHILD, str(plugin_path()), str(k),
                                  str(root)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True, env=env, cwd=work)
                for k in range(_CHILDREN)]
    problems, reads = [], [0]

    def read_once():
        for path in _symbol_files(work):
            try:
                text = path.read_text()
            except FileNotFoundError:
                continue
            reads[0] += 1
            problem = _symbol_file_problem(text)
            if problem is not None:
                problems.append((path.name, problem))

    runs = run_beside_a_reader(children, read_once)
    return root, work, [pid for pid, _ in runs], problems, reads[0]


def test_graph_symbol_files_are_whole_whenever_read(shared_run):
    _, work, _, problems, reads = shared_run
    assert reads > 0
    assert problems == [], problems[:5]
    files = _symbol_files(work)
    # Each child's recipes for each batch size, before and after compilation (and a few small
    # ones of TensorFlow's own ops).
    assert len(files) >= 2 * _SHAPES, sorted(p.name for p in files)
    for path in files:
        assert _symbol_file_problem(path.read_text()) is None, path.name


# name: (pattern of a whole record, lines each child writes at least)
_LOGS = {
    "trace.log": (r"\d+ api [^\[\]\n]* -> -?\d+ \[tid \d+\]", 1),
    "fallback.log": (r"(?P<pid>\d+) (?:launch-failed cluster=\S+ id=\d+ depth=\d+ shapes=\S*: "
                     r"[^\n]+|delegated cluster=\S+ id=\d+ depth=\d+ shapes=\S*)", 2 * _FAILING),
}


@pytest.mark.parametrize("log", list(_LOGS))
def test_every_line_of_a_shared_log_is_one_whole_record(shared_run, log):
    root, _, pids, _, _ = shared_run
    pattern, at_least = _LOGS[log]
    lines = (root / log).read_text().split("\n")
    assert lines[-1] == "", lines[-1][:200]
    torn = [line[:200] + " ... " + line[-200:] for line in lines[:-1]
            if not re.fullmatch(pattern, line) or line.count(" api ") > 1]
    assert torn == [], torn[:3]
    if log == "fallback.log":
        by_pid = {pid: sum(line.startswith(f"{pid} ") for line in lines) for pid in pids}
        assert all(count == at_least for count in by_pid.values()), by_pid
    else:
        # The deep nodes' lines, each over 4 KiB, carry their child's scope whole.
        for k in range(_CHILDREN):
            scope = f"p{k}_{_MARK}/"
            own = [line for line in lines if f"p{k}_x" in line]
            assert len(own) >= at_least and all(scope in line for line in own), \
                [line[:200] for line in own if scope not in line][:3]


# What a process writes whole, by its setting: (environment, where the files land (None: the
# working directory), their names). Each is a text-form GraphDef.
_WHOLE_GRAPH_FILES = {
    "graph-symbol files": ({"GRAPH_VISUALIZATION": "1"}, None, "*-symbol.pbtxt"),
    "graph dumps": ({"TF_DUMP_GRAPH_PREFIX": "{dumps}"}, "dumps", "*.pbtxt"),
}


@pytest.mark.parametrize("writer", list(_WHOLE_GRAPH_FILES))
def test_a_writer_dying_in_a_graph_file_leaves_no_part_of_it_at_its_name(tmp_path, writer):
    env, directory, names = _WHOLE_GRAPH_FILES[writer]
    where = tmp_path if directory is None else tmp_path / directory
    where.mkdir(exist_ok=True)
    env = {key: value.format(dumps=where) for key, value in env.items()}
    # The child dies in the middle of the first deep graph's file, several times 64 KiB.
    run_dying_in_a_write("""
import numpy as np, sys, tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)

@tf.function
def deep(x):
    with tf.device("/device:KVU:0"):
        for _ in range(200):
            x = tf.nn.relu(x * 0.5 + 0.25)
        return x

deep(tf.ones([2, 8]))
""", [plugin_path()], env, tmp_path, where)
    for path in where.glob(names):
        if not path.name.startswith("."):
            assert _symbol_file_problem(path.read_text()) is None, path.name
