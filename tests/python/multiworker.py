"""Runs one Python program as every task of a TensorFlow cluster on 127.0.0.1.

Each task gets TF_CONFIG with free ports, the plug-in loaded with soft placement off, and prints
one JSON line last; a task that fails or outlives the timeout fails the run, and every task is
killed then.
"""
import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import textwrap
import time

from conftest import child_env, plugin_path, runtime_path

# What a program compared with TensorFlow's own strategy runs its rows with: `run_mode(mode)`
# sets a mode's switches (clustering off for "unclustered"; soft placement off but for
# TensorFlow's own "reference" run, which keeps its default), and `call_with_graphs(f, *args)`
# returns f's result and the partition graphs of that call (a function's graphs are partitioned
# at its first call).
_COMPARED = """
import contextlib
from tensorflow.python.eager import context as _eager

@contextlib.contextmanager
def run_mode(mode):
    if mode == "unclustered":
        os.environ["TF_DISABLE_VORUDE"] = "1"
    try:
        tf.config.set_soft_device_placement(mode == "reference")
        yield
    finally:
        os.environ.pop("TF_DISABLE_VORUDE", None)

def call_with_graphs(f, *args):
    _eager.context().enable_run_metadata()
    _eager.context().export_run_metadata()  # drops what earlier functions left in it
    try:
        out = f(*args)
        return out, _eager.context().export_run_metadata().partition_graphs
    finally:
        _eager.context().disable_run_metadata()
"""

PRELUDE = """
import json, os, sys
import numpy as np
import tensorflow as tf
tf.load_library(sys.argv[1])
sys.path.insert(0, os.path.dirname(sys.argv[1]))
tf.config.set_soft_device_placement(False)
TASK = json.loads(os.environ["TF_CONFIG"])["task"]
""" + _COMPARED

# The strategies of a program compared with TensorFlow's own: the device's, whose rows run in two
# modes, and TensorFlow's on the CPU (after REFERENCE_PRELUDE).
KVU_STRATEGY = """
from kavero.distribute import KVUStrategy
strategy = KVUStrategy()
MODES = ("clustered", "unclustered")
"""

CPU_STRATEGY = """
strategy = tf.distribute.MultiWorkerMirroredStrategy()
MODES = ("reference",)
"""

# TensorFlow alone: no plug-in, its own strategy on the CPU.
REFERENCE_PRELUDE = """
import json, os, sys
import numpy as np
import tensorflow as tf
TASK = json.loads(os.environ["TF_CONFIG"])["task"]
""" + _COMPARED


# For a program that fails a launch of one call on purpose (after PRELUDE; `tests` is this
# folder): `faulted_call(call, spec, run, w)` runs `run()` with the stand-in's launch fault `spec`
# set ("" for none) and returns the call's row: its sum and device, or its error (without the
# traceback of where TensorFlow's nodes were defined), the stand-in's failed items meanwhile and
# the weights `w` after it.
FAULTED_CALL = """
sys.path.insert(0, {tests!r})
import ctypes
from kvu_counters import device_counters
_runtime = ctypes.CDLL(sys.argv[2])

def fault(spec):
    assert _runtime.kvusim_set_fault(b"launch", spec.encode()) == 0

def faulted_call(call, spec, run, w):
    before = device_counters(sys.argv[2]).failed_items
    if spec:
        fault(spec)
    row = {{"call": call}}
    try:
        out = run()
        row["sum"] = float(out.numpy())
        row["device"] = out.device
    except tf.errors.OpError as e:  # the row reports it
        row["error"] = [type(e).__name__, " ".join(
            line.strip() for line in e.message.splitlines() if not line.startswith("    "))[:3000]]
    fault("")
    row["failed_items"] = device_counters(sys.argv[2]).failed_items - before
    row["w"] = w.numpy().tolist()
    return row
"""


# A task that has printed its result waits until every task has (the parent closes its stdin):
# TensorFlow's CPU collectives pull their data from the peers, so a task whose last collective
# finished may still have to serve a peer's. Then it leaves at once, without the interpreter's
# shutdown: there a thread of the strategy's all-reduce pool, stopped but not waited for, may
# still be deleting a graph, and Python's ending of it aborts the process ("terminate called
# without an active exception", with the stock strategy on the CPU too; see the README).
DONE = "__kvu_task_done__"
EPILOGUE = f"""
print({DONE!r})
sys.stdout.flush()
sys.stderr.flush()
sys.stdin.read()
os._exit(0)
"""


def free_ports(count):
  """Ports that are free now, drawn below the kernel's ephemeral range: a port bind(0) handed
  out is the next one any process's outgoing connection or bind(0) may take before the task's
  server binds it (seen as "Could not start gRPC server" on a loaded machine)."""
  try:
    with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
      ephemeral_low = int(f.read().split()[0])
  except (OSError, ValueError, IndexError):
    ephemeral_low = 32768
  low = 10000 if ephemeral_low > 12000 else 1024
  rng = random.SystemRandom()
  ports = []
  while len(ports) < count:
    port = rng.randrange(low, ephemeral_low)
    if port in ports:
      continue
    with socket.socket() as s:
      try:
        s.bind(("127.0.0.1", port))
      except OSError:
        continue
    ports.append(port)
  return ports


class _PortTaken(Exception):
  """A task's server found its port bound by another process between the draw and its bind."""


# What TensorFlow's server start prints when its port was taken: nothing the task itself did.
_PORT_TAKEN = ("Could not start gRPC server", "Address already in use")


def _raise_if_port_taken(err_text):
  if all(text in err_text for text in _PORT_TAKEN):
    raise _PortTaken(err_text[-2000:])


def run_cluster(code, workers=2, chief=False, env=None, timeout=240, cwd=None, prelude=PRELUDE,
                attempts=3):
  """Runs `code` (after `prelude`) as each task; returns the parsed last lines, chief first.
  Free ports are only free when drawn: the tests running beside this one draw theirs from the
  same range, and another process may bind one first. A cluster whose server could not bind
  its port runs again on new ports, up to `attempts` times in all (1 for a test whose tasks
  talk to the test itself, which a second run would find already answered)."""
  for attempt in range(attempts):
    try:
      return _run_cluster_once(code, workers, chief, env, timeout, cwd, prelude)
    except _PortTaken as taken:
      if attempt == attempts - 1:
        raise AssertionError(f"a task's port was taken, {attempts} draw(s):\n{taken}") from None


def _run_cluster_once(code, workers, chief, env, timeout, cwd, prelude):
  tasks = ([("chief", 0)] if chief else []) + [("worker", i) for i in range(workers)]
  ports = iter(free_ports(len(tasks)))
  cluster = {}
  for job, _ in tasks:
    cluster.setdefault(job, []).append(f"127.0.0.1:{next(ports)}")
  script = prelude + textwrap.dedent(code) + EPILOGUE
  with tempfile.TemporaryDirectory(prefix="kvu_cluster_") as tmp:
    procs = []
    try:
      for job, index in tasks:
        task_env = dict(env or {})
        task_env["TF_CONFIG"] = json.dumps(
            {"cluster": cluster, "task": {"type": job, "index": index}})
        task_env.setdefault("TF_CPP_MIN_LOG_LEVEL", "1")
        # Appending: the child shares these files' offset with the parent, whose reads seek
        # to the start while the child writes; without O_APPEND a write after such a seek
        # lands over the file's beginning (a result line broken by the done marker).
        out = open(os.path.join(tmp, f"{job}{index}.out"), "a+")
        err = open(os.path.join(tmp, f"{job}{index}.err"), "a+")
        procs.append((job, index, out, err, subprocess.Popen(
            [sys.executable, "-c", script, str(plugin_path()), str(runtime_path())],
            stdin=subprocess.PIPE, stdout=out, stderr=err, env=child_env(task_env),
            cwd=cwd or tmp)))

      def finished(p):
        p[2].seek(0)
        return DONE in p[2].read()

      # A task that fails leaves its peers waiting on it: stop at the first failure.
      deadline = time.monotonic() + timeout
      while any(p[4].poll() is None for p in procs):
        failed = [p for p in procs if p[4].poll() not in (None, 0) or
                  (p[4].poll() == 0 and not finished(p))]
        if failed or time.monotonic() > deadline:
          job, index, out, err, proc = failed[0] if failed else next(
              p for p in procs if not finished(p))
          out.seek(0)
          err.seek(0)
          err_text = err.read()
          if failed:
            _raise_if_port_taken(err_text)
          raise AssertionError(
              f"{job} {index} {'failed' if failed else 'timed out'}:\n{err_text[-6000:]}"
              f"\nstdout: {out.read()[-500:]}")
        if all(finished(p) for p in procs):
          for p in procs:
            p[4].stdin.close()
          for p in procs:
            p[4].wait(timeout=60)
          break
        time.sleep(0.2)
      results = []
      for job, index, out, err, proc in procs:
        out.seek(0)
        err.seek(0)
        lines = out.read().strip().splitlines()
        assert proc.returncode == 0 and lines[-1:] == [DONE], (
            f"{job} {index} failed (exit {proc.returncode}, last lines {lines[-2:]}):\n"
            f"{err.read()[-6000:]}")
        results.append(json.loads(lines[-2]))
      return results
    finally:
      for _, _, out, err, proc in procs:
        if proc.poll() is None:
          proc.kill()
          proc.wait()
        out.close()
        err.close()
