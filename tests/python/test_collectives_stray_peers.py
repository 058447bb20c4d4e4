"""The collective transport beside stray connections, and worlds that cannot form.

Ranks run in child processes: either two bare ranks of the collective library (through the
_kvcl_python_wrapper module), which the test can hold between making the id and joining, or a
cluster of workers under KVUStrategy (multiworker.py). Strays are plain TCP connections from
this process to a rank's data listener or to the rendezvous: silent ones, and ones that send
garbage. The listeners of a child are found through /proc (its sockets in LISTEN state).
"""
import json
import os
import resource
import select
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from conftest import build_dir, child_env
from multiworker import run_cluster

# Every wait of the library is bounded by this; the tests expect far less.
TIMEOUT_S = 60

RANK = textwrap.dedent("""
    import json, os, sys, time
    sys.path.insert(0, sys.argv[1])
    import kvcl_python_wrapper as proxy
    import _kvcl_python_wrapper as w
    rank, nranks = int(sys.argv[2]), int(sys.argv[3])

    def counts():
        return {"threads": len(os.listdir("/proc/self/task")),
                "fds": len(os.listdir("/proc/self/fd"))}

    uid = w.new_kvclUniqueId()
    if rank == 0:
        assert w.kvclGetUniqueId(uid) == w.kvclSuccess
        print(bytes(list(w.unique_id_to_byte_vector(uid))).hex(), flush=True)
    else:
        uid = w.unique_id_from_byte_vector(w.new_ByteVector(list(bytes.fromhex(sys.argv[4]))))
    device = w.new_int_ptr()
    assert w.kvclxCreateDevice(0, device) == 0
    d = w.int_ptr_value(device)
    assert w.kvclxOpenDevice(d) == 0 and w.kvclxSetDevice(d) == 0
    stream_cell = w.new_intptr_ptr()
    assert w.kvclxAcquireCollectiveStream(d, w.as_kvcl_stream_handle_ptr(stream_cell)) == 0
    stream = w.as_kvcl_stream_handle(w.intptr_ptr_value(stream_cell))
    before = counts()
    if rank == 0:
        # The harness says when to join (after it has set up its strays), or first limits the
        # descriptors of this process.
        command = sys.stdin.readline().split()
        if command[0] == "limit":
            import resource
            soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
            resource.setrlimit(resource.RLIMIT_NOFILE, (before["fds"] + int(command[1]), hard))
            print("limited", flush=True)
            sys.stdin.readline()
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    start = time.monotonic()
    comm_cell = w.new_intptr_ptr()
    result = {"init": w.kvclCommInitRank(w.as_comm_handle_ptr(comm_cell), nranks, uid, rank)}
    result["seconds"] = time.monotonic() - start
    result["before"], result["after"] = before, counts()
    comm = w.as_comm_handle(w.intptr_ptr_value(comm_cell))
    values = [float(v) for v in json.loads(sys.argv[5])]
    send = w.int64_to_void_ptr(w.kvclxMalloc2(4 * len(values)))
    recv = w.int64_to_void_ptr(w.kvclxMalloc2(4 * len(values)))
    result["upload"] = w.upload_data(send, w.new_FloatVector(values))
    result["allreduce"] = w.kvclAllReduce(send, recv, len(values), w.kvclFloat32, w.kvclSum,
                                          comm, stream)
    result["sync"] = w.kvclxStreamSynchronize(stream)
    out = proxy.FloatVector(len(values))
    result["download"] = w.download_data(out, recv)
    result["sum"] = list(out)
    result["destroy"] = w.kvclCommDestroy(comm)
    print(json.dumps(result), flush=True)
    sys.stdin.read()  # stays, with its rendezvous, until the harness is done
""")


def listening_ports(pid):
  """The TCP ports process `pid` listens on."""
  inodes = set()
  for fd in os.listdir(f"/proc/{pid}/fd"):
    try:
      link = os.readlink(f"/proc/{pid}/fd/{fd}")
    except OSError:
      continue
    if link.startswith("socket:["):
      inodes.add(link[len("socket:["):-1])
  ports = set()
  for table in ("tcp", "tcp6"):
    with open(f"/proc/{pid}/net/{table}") as f:
      next(f)
      for line in f:
        fields = line.split()
        if fields[3] == "0A" and fields[9] in inodes:
          ports.add(int(fields[1].rsplit(":", 1)[1], 16))
  return ports


def cpu_seconds(pid):
  with open(f"/proc/{pid}/stat") as f:
    fields = f.read().rsplit(")", 1)[1].split()
  return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Strays:
  """Connections from this process to the given ports; closed at the end."""

  def __init__(self):
    self.silent = []
    self.garbage = []

  def open(self, port, silent, garbage=0):
    for _ in range(garbage):
      s = socket.create_connection(("127.0.0.1", port), timeout=10)
      # More than any opening message: the peer reads a hello's worth and refuses it.
      s.sendall(b"GARBAGE!" * 16)
      self.garbage.append(s)
    # Without waiting for each connection: a listener that is not served yet (a rank's, until
    # it has joined) queues only so many, and the rest get in as it serves them.
    for _ in range(silent):
      s = socket.socket()
      s.setblocking(False)
      s.connect_ex(("127.0.0.1", port))
      self.silent.append(s)

  def dropped_within(self, sockets, seconds):
    """Whether the peer closes every one of `sockets` within `seconds`."""
    deadline = time.monotonic() + seconds
    for s in sockets:
      while True:
        left = deadline - time.monotonic()
        if left <= 0:
          return False
        ready, _, _ = select.select([s], [], [], left)
        if ready:
          try:
            if s.recv(4096) == b"":
              break
          except BlockingIOError:
            continue
          except OSError:  # reset, or never let in
            break
    return True

  def close(self):
    for s in self.silent + self.garbage:
      s.close()


def read_line(proc, deadline):
  while time.monotonic() < deadline:
    ready, _, _ = select.select([proc.stdout], [], [], 0.5)
    if ready:
      line = proc.stdout.readline()
      if line:
        return line
    if proc.poll() is not None:
      break
  raise AssertionError(f"rank gave no line (exit {proc.poll()}): {proc.stderr.read()[-3000:]}")


def wait_for(condition, seconds, what):
  deadline = time.monotonic() + seconds
  while time.monotonic() < deadline:
    value = condition()
    if value:
      return value
    time.sleep(0.02)
  raise AssertionError(f"no {what} within {seconds} s")


INPUTS = [np.arange(1000, dtype=np.float32) * 0.5 - 7, np.arange(1000, dtype=np.float32) * -1.25]


class World:
  """Two bare ranks: rank 0 makes the id (and hosts the rendezvous) and joins when told."""

  def __init__(self, tmp_path):
    self.procs = []
    env = child_env({"KVUSIM_KVCL_TIMEOUT_S": str(TIMEOUT_S)})
    self.deadline = time.monotonic() + 240
    self.procs.append(self._start(0, "", env, tmp_path))
    self.id = read_line(self.procs[0], self.deadline).strip()
    # The rendezvous port is the id's u16 at byte 10.
    self.rendezvous_port = int.from_bytes(bytes.fromhex(self.id)[10:12], "little")
    self.procs.append(self._start(1, self.id, env, tmp_path))

  def _start(self, rank, uid, env, cwd):
    return subprocess.Popen(
        [sys.executable, "-c", RANK, str(build_dir() / "lib"), str(rank), "2", uid,
         json.dumps(INPUTS[rank].tolist())],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        env=env, cwd=cwd)

  def tell_rank0(self, line):
    self.procs[0].stdin.write(line + "\n")
    self.procs[0].stdin.flush()

  def data_listener_of_rank1(self):
    # Rank 1 listens for rank 0 before it waits at the rendezvous, until rank 0 has connected.
    return wait_for(lambda: listening_ports(self.procs[1].pid), 60, "data listener of rank 1")

  def results(self):
    return [json.loads(read_line(p, self.deadline)) for p in self.procs]

  def close(self):
    for p in self.procs:
      if p.poll() is None:
        p.kill()
      p.wait()


def check_world(results):
  want = (INPUTS[0] + INPUTS[1]).tolist()
  for result in results:
    assert {k: result[k] for k in ("init", "upload", "allreduce", "sync", "download",
                                   "destroy")} == {"init": 0, "upload": 0, "allreduce": 0,
                                                   "sync": 0, "download": 0, "destroy": 0}
    assert result["sum"] == want


@pytest.mark.parametrize("silent", [1, 200])
def test_set_up_goes_on_beside_silent_connections(tmp_path, silent):
  world = World(tmp_path)
  strays = Strays()
  try:
    [data_port] = world.data_listener_of_rank1()
    # In before rank 0 joins: the first connections each listener serves are strays.
    for port in (data_port, world.rendezvous_port):
      strays.open(port, silent, garbage=1)
    world.tell_rank0("join")
    results = world.results()
    check_world(results)
    for result in results:
      # Well before the strays' own deadline would let anyone through one at a time.
      assert result["seconds"] < 15, result
    # The rendezvous serves every stray from its one thread and holds a bounded number of them.
    rank0 = results[0]
    assert rank0["after"]["threads"] - rank0["before"]["threads"] <= 8, rank0
    assert rank0["after"]["fds"] - rank0["before"]["fds"] <= 64 + 16, rank0
    # Garbage is refused at once, silence a few seconds later.
    assert strays.dropped_within(strays.garbage, 2)
    assert strays.dropped_within(strays.silent, 15)
  finally:
    strays.close()
    world.close()


def test_rendezvous_pauses_when_out_of_descriptors(tmp_path):
  world = World(tmp_path)
  strays = Strays()
  try:
    world.data_listener_of_rank1()
    # Rank 0 keeps 6 descriptors to spare, fewer than the strays want.
    world.tell_rank0("limit 6")
    assert read_line(world.procs[0], world.deadline).strip() == "limited"
    strays.open(world.rendezvous_port, 100)
    time.sleep(0.5)
    start = cpu_seconds(world.procs[0].pid)
    time.sleep(3)
    busy = cpu_seconds(world.procs[0].pid) - start
    # A loop that retried the queued connection at once would take a whole core.
    assert busy < 0.5, busy
    strays.close()
    world.tell_rank0("join")
    check_world(world.results())
  finally:
    strays.close()
    world.close()


# Workers of a cluster: each names its own listeners (the collective library's, beside the
# cluster's server) in a file, the test connects its strays to them, and the worker trains once
# the strays are in, recording its threads and descriptors at each step.
FIT = """
import time
from kavero.distribute import KVUStrategy
tf.config.set_soft_device_placement(True)
strategy = KVUStrategy()
RANK = TASK["index"]
CPU = "/device:CPU:0"
exchange = os.environ["KVU_TEST_EXCHANGE"]

def counts():
    return [len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))]

def listening_ports():
    inodes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:  # the listing's own descriptor
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    ports = set()
    for table in ("tcp", "tcp6"):
        for line in list(open(f"/proc/self/net/{table}"))[1:]:
            fields = line.split()
            if fields[3] == "0A" and fields[9] in inodes:
                ports.add(int(fields[1].rsplit(":", 1)[1], 16))
    server = int(json.loads(os.environ["TF_CONFIG"])["cluster"]["worker"][RANK].rsplit(":", 1)[1])
    return sorted(ports - {server})

before = counts()
with open(os.path.join(exchange, f"ports{RANK}.tmp"), "w") as f:
    json.dump(listening_ports(), f)
os.rename(os.path.join(exchange, f"ports{RANK}.tmp"), os.path.join(exchange, f"ports{RANK}"))
go = os.path.join(exchange, "go")
deadline = time.monotonic() + 120
while not os.path.exists(go):
    assert time.monotonic() < deadline, "no go"
    time.sleep(0.05)

rng = np.random.default_rng(0)
features = rng.normal(size=(64, 8)).astype(np.float32)
labels = rng.normal(size=(64, 1)).astype(np.float32)
init = [rng.normal(size=(8, 16)).astype(np.float32) * 0.3, np.zeros(16, np.float32),
        rng.normal(size=(16, 1)).astype(np.float32) * 0.3, np.zeros(1, np.float32)]
options = tf.data.Options()
options.experimental_distribute.auto_shard_policy = tf.data.experimental.AutoShardPolicy.DATA
dataset = tf.data.Dataset.from_tensor_slices((features, labels)).batch(16).with_options(options)
seen = []

class Counts(tf.keras.callbacks.Callback):
    def on_train_batch_end(self, batch, logs=None):
        seen.append(counts())

with strategy.scope():
    model = tf.keras.Sequential([tf.keras.layers.Dense(16, activation="tanh", input_shape=(8,)),
                                 tf.keras.layers.Dense(1)])
    model.set_weights(init)
    model.compile(optimizer=tf.keras.optimizers.SGD(0.1), loss="mse")
model.fit(dataset, epochs=3, verbose=0, callbacks=[Counts()])
devices = sorted({v.device for w in model.trainable_weights for v in w.values})
print(json.dumps({"devices": devices, "before": before, "seen": seen,
                  "weights": [w.tobytes().hex() for w in model.get_weights()]}))
"""


def run_fit(tmp_path, name, silent):
  """Runs FIT on two workers; `silent` stray connections (and one garbage sender) go to every
  listener of the collective library that a worker names, before it trains."""
  exchange = tmp_path / name
  exchange.mkdir()
  strays = Strays()
  outcome = {}

  def connect():
    try:
      for rank in range(2):
        ports = wait_for(lambda: (exchange / f"ports{rank}").exists(), 200, "ports")
        for port in json.loads((exchange / f"ports{rank}").read_text()):
          strays.open(port, silent, garbage=1 if silent else 0)
          outcome.setdefault("ports", []).append((rank, port))
    except BaseException as e:  # noqa: B902  reported by the test's thread
      outcome["error"] = e
    finally:
      (exchange / "go").write_text("")

  helper = threading.Thread(target=connect, daemon=True)
  helper.start()
  try:
    results = run_cluster(FIT, workers=2, env={"KVU_TEST_EXCHANGE": str(exchange),
                                               "KVUSIM_KVCL_TIMEOUT_S": str(TIMEOUT_S)},
                          timeout=400, attempts=1)
    helper.join(timeout=60)
    assert "error" not in outcome, outcome
    return results, outcome.get("ports", []), strays
  except BaseException:
    strays.close()
    raise


def test_fit_beside_silent_connections_matches_a_clean_run(tmp_path):
  clean, clean_ports, _ = run_fit(tmp_path, "clean", 0)
  stray, ports, strays = run_fit(tmp_path, "strays", 200)
  try:
    # After set-up only the rendezvous (on worker 0) still listens.
    assert [rank for rank, _ in ports] == [0], ports
    assert strays.dropped_within(strays.garbage, 2)
    for result, reference in zip(stray, clean):
      assert result["devices"] and all("KVU" in d for d in result["devices"]), result
      assert result["weights"] == reference["weights"]
      # The rank's threads and descriptors: no more than in the clean run, but for the strays
      # the rendezvous holds for a few seconds (a bounded number of them).
      threads = max(t for t, _ in result["seen"]) - result["before"][0]
      clean_threads = max(t for t, _ in reference["seen"]) - reference["before"][0]
      assert threads <= clean_threads + 16, (result["seen"], reference["seen"])
      fds = max(f for _, f in result["seen"]) - result["before"][1]
      clean_fds = max(f for _, f in reference["seen"]) - reference["before"][1]
      assert fds <= clean_fds + 64 + 8, (result["seen"], reference["seen"])
  finally:
    strays.close()


# Worker 1 cannot listen where it is told to: its own error names the cause, and worker 0, which
# waits for it at the rendezvous, fails with that cause as well, long before its timeout.
FAILED_JOIN = """
import time
if TASK["index"] == 1:
    os.environ["KVUSIM_KVCL_BIND"] = "192.0.2.1"  # an address of no interface (TEST-NET-1)
from kavero.distribute import KVUStrategy
start = time.monotonic()
try:
    KVUStrategy()
    error = None
except tf.errors.OpError as e:
    error = [type(e).__name__, e.message.split(" [Op:")[0]]
print(json.dumps({"error": error, "seconds": time.monotonic() - start}))
"""


def test_a_failed_join_names_its_cause_on_every_rank():
  results = run_cluster(FAILED_JOIN, workers=2, env={"KVUSIM_KVCL_TIMEOUT_S": str(TIMEOUT_S)},
                        timeout=300)
  cause = "cannot listen on 192.0.2.1: Cannot assign requested address"
  assert results[1]["error"] == [
      "InternalError",
      "Unable to establish communication: joining a world of 2 ranks as rank 1 failed: " + cause]
  assert results[0]["error"] == [
      "InternalError",
      "Unable to establish communication: joining a world of 2 ranks as rank 0 failed: the "
      "world cannot form: rank 1 failed to join: " + cause]
  # Both start within moments of each other (the cluster's own gather comes first).
  assert results[0]["seconds"] < TIMEOUT_S / 3, results
