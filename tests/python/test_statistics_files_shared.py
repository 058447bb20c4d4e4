"""The compilation statistics files (TF_COMPILATION_STATS_PATH) when processes share the
directory: the files are named by cluster and group and rewritten whole at every step, so
processes of one program write the same names; each file must still be one whole JSON document
whenever anyone reads it, during the run and after it."""
import json
import pathlib
import re
import subprocess
import sys
import threading
import time

from conftest import child_env, plugin_path

_STEPS = 250

# Each child compiles its cluster, waits for the others, then runs the steps: the three write
# the files of one cluster at the same time.
_CHILD = f"""
import pathlib, sys, time
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
tf.config.set_soft_device_placement(False)
me, root = int(sys.argv[2]), pathlib.Path(sys.argv[3])

@tf.function
def step(x):
    with tf.device("/device:KVU:0"):
        return tf.reduce_sum(tf.nn.relu(x * 2.0 + 1.0), axis=1)

x = tf.constant(np.arange(64, dtype=np.float32).reshape(8, 8) - 20.0)
first = step(x)
assert first.device.endswith("KVU:0"), first.device
want = np.maximum(x.numpy() * 2.0 + 1.0, 0).sum(axis=1)
np.testing.assert_allclose(first.numpy(), want, rtol=1e-6)
(root / f"ready_{{me}}").touch()
deadline = time.monotonic() + 120
while not all((root / f"ready_{{k}}").exists() for k in range(3)):
    if time.monotonic() > deadline:
        sys.exit(3)
    time.sleep(0.01)
for _ in range({_STEPS}):
    got = step(x)
np.testing.assert_allclose(got.numpy(), want, rtol=1e-6)
"""

_NAME = re.compile(r"^(.+)_(\d{9})\.json$")


def _check_document(path, text):
    """The problem with what was read from `path`, or None when it is one whole document of
    its group: an object from step keys of that group to records."""
    try:
        document = json.loads(text)
    except ValueError as error:
        return f"{path.name}: not one JSON document ({error}; {len(text)} bytes)"
    group = int(_NAME.match(path.name).group(2))
    if not isinstance(document, dict) or not all(
            key.isdigit() and int(key) // 100 == group and isinstance(value, dict)
            for key, value in document.items()):
        return f"{path.name}: not a document of group {group}: {text[:200]!r}"
    return None


def test_statistics_files_stay_whole_under_concurrent_writers_and_a_reader(tmp_path):
    stats = tmp_path / "stats"
    env = child_env({"TF_COMPILATION_STATS_PATH": str(stats)})
    children = [subprocess.Popen([sys.executable, "-c", _CHILD, str(plugin_path()), str(k),
                                  str(tmp_path)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True, env=env, cwd=tmp_path)
                for k in range(3)]
    problems, reads, seen = [], [0], set()
    done = threading.Event()

    def read_in_a_loop():
        # A name, once there, stays there: it is replaced, never removed and made again.
        while not done.is_set():
            for path in stats.glob("*.json"):
                try:
                    text = path.read_text()
                except FileNotFoundError:
                    if path.name in seen:
                        problems.append(f"{path.name} went away")
                    continue
                seen.add(path.name)
                reads[0] += 1
                problem = _check_document(path, text)
                if problem is not None:
                    problems.append(problem)

    reader = threading.Thread(target=read_in_a_loop)
    reader.start()
    try:
        outputs = [child.communicate(timeout=600) for child in children]
    finally:
        done.set()
        reader.join(timeout=60)
        for child in children:
            child.kill()
            child.wait()
    for child, (_, stderr) in zip(children, outputs):
        assert child.returncode == 0, stderr[-4000:]
    assert not reader.is_alive()
    assert problems == [], problems[:5]
    # The reader ran alongside the writers, and what they leave is whole too: the last step's
    # group of the cluster holds the last steps, and nothing else is left in the directory.
    assert reads[0] > 0 and seen
    files = sorted(stats.iterdir())
    assert files and all(_NAME.match(p.name) for p in files), [p.name for p in files]
    for path in files:
        assert _check_document(path, path.read_text()) is None
    last_group = [p for p in files if p.name.endswith(f"_{(_STEPS + 1) // 100:09d}.json")]
    assert last_group, [p.name for p in files]
    assert any(f"{_STEPS + 1:09d}" in json.loads(p.read_text()) for p in last_group)
