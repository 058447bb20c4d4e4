"""Launches that fail while other work runs on KVU beside them, as users run it: in a fresh
interpreter, soft placement off, clustering on and off, the CPU fallback on and off, the
failures chosen by kernel (KVUSIM_FAIL_LAUNCH "sin_fwd*", refused at enqueue or "@async", failed
on the stream). The stream is shared: work of another thread queued behind a failed launch is
skipped and fails too, naming its own recipe (its outputs "hold no result" of the first failed
work); it is never told the failing call's own failure, and never passes for a success.

- Two Python threads: one trains a layer on KVU next to a CPU twin (its batches grow, shrink,
  hold 0 and 1 rows) while the other keeps running a step whose sine launch fails. Every
  training call that succeeds equals the twin's, loss and weights; one that fails leaves the
  weights as they were. The failing step raises for each batch that has rows and keeps its
  variable (with the fallback on it is rescued instead, equal to the CPU's); its empty batches
  launch nothing and succeed.
- Device pipelines (`prefetch_to_device`, a `OneDeviceStrategy` or `MirroredStrategy` distributed dataset) read by
  one step or by a loop of three steps per call, every third call failing while another thread
  updates a variable of its own: no element is lost or read twice, each failed call raises, and
  the variables hold exactly the steps that succeeded.
- A step whose launch writes two variables fails every third call while another thread keeps
  reading one of them: written out of place, the failed step keeps both (rescued: it succeeds);
  written in place for want of room, it fails with DataLossError and the variables with it until
  they are assigned again. The reader sees only whole steps, in order, or that DataLossError:
  never what a failed launch left.
"""
import json
import re
import textwrap

import numpy as np
import pytest

from conftest import COUNTERS_PRELUDE, run_python_file, runtime_path

_PRELUDE = COUNTERS_PRELUDE + textwrap.dedent(
    r'''
    import json, os, re, sys, threading
    import numpy as np
    import tensorflow as tf
    from launch_faults import fallback_log_since, fallback_log_size, set_launch_fault
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)
    RUNTIME, FAULT = sys.argv[2], sys.argv[3]
    KVU, CPU = "/device:KVU:0", "/device:CPU:0"


    def failure(e):
        return [type(e).__name__, e.message.split("Graph execution error:")[-1][-1500:]]


    def every_third_failing(call, run):
        """Runs `run` on KVU, with the launch fault set when `call` is the second of three:
        (whether it was, what `run` returned or None, its error or None)."""
        failing = call % 3 == 1
        if failing:
            set_launch_fault(RUNTIME, FAULT)
        try:
            with tf.device(KVU):
                return failing, run(), None
        except tf.errors.OpError as e:
            return failing, None, failure(e)
        finally:
            if failing:
                set_launch_fault(RUNTIME, "")


    def recipes_of(warm_up):
        """The recipes that `warm_up` launches, from the stand-in's trace. A launch's nodes write
        their lines as they run, which may be after the call returned: the results are read
        first (no fault is set while warming up)."""
        start = trace_size()
        tf.nest.map_structure(lambda t: t.numpy(), warm_up())
        with open(os.environ["KVUSIM_TRACE"], errors="replace") as f:
            f.seek(start)
            return sorted(set(re.findall(r"of recipe (\S+)", f.read())))
    '''
)

_TWO_THREADS = _PRELUDE + textwrap.dedent(
    r'''
    CALLS = int(sys.argv[4])
    rng = np.random.RandomState(5)
    W0 = rng.uniform(-1, 1, (4, 3)).astype(np.float32)
    BATCHES = [rng.uniform(-1, 1, (r, 4)).astype(np.float32) for r in (5, 2, 0, 3, 1, 4)]
    ROWS_OF_4 = tf.TensorSpec([None, 4], tf.float32)
    KINDS = 5  # prime to the batches: each function meets every batch


    def make(device):
        with tf.device(device):
            w = tf.Variable(W0)
            a = tf.Variable(np.ones([4], np.float32))

        @tf.function(input_signature=[ROWS_OF_4])
        def train(x):
            with tf.device(device):
                with tf.GradientTape() as tape:
                    loss = tf.reduce_sum(tf.tanh(tf.matmul(x, w)) ** 2)
                w.assign_sub(0.1 * tape.gradient(loss, w))
                return loss

        def failing():  # the only sine of the process, and no kernel of the training
            @tf.function(input_signature=[ROWS_OF_4])
            def step(x):
                with tf.device(device):
                    s = tf.reduce_prod(tf.sin(x), 0)
                    a.assign_add(s)
                    return tf.reduce_min(s)
            return step

        # Functions of their own: the fallback hands a rescued cluster to the CPU for good, so
        # each is rescued once, while the training runs.
        return w, a, train, [failing() for _ in range(KINDS)]


    kvu_w, kvu_a, kvu_train, kvu_failing = make(KVU)
    cpu_w, cpu_a, cpu_train, cpu_failing = make(CPU)
    # Traced and compiled before the fault, each batch size once.
    train_recipes = recipes_of(lambda: [kvu_train(x) for x in BATCHES])
    failing_recipes = recipes_of(lambda: [f(x) for f in kvu_failing for x in BATCHES])
    kvu_w.assign(W0), cpu_w.assign(W0), kvu_a.assign(cpu_a)
    out = {"failing": [], "train": [], "train_recipes": train_recipes,
           "failing_recipes": failing_recipes}
    stop = threading.Event()


    def keep_failing():
        i = 0
        while not stop.is_set():
            x, kind = BATCHES[i % len(BATCHES)], i % KINDS
            i += 1
            before = kvu_a.numpy()
            try:
                got = float(kvu_failing[kind](x))
                cpu_a.assign(before)
                want = float(cpu_failing[kind](x))
                out["failing"].append(["ok", len(x), got, want, kvu_a.numpy().tolist(),
                                       cpu_a.numpy().tolist()])
            except tf.errors.OpError as e:
                out["failing"].append(["error", len(x)] + failure(e) +
                                      [bool(np.array_equal(kvu_a.numpy(), before))])


    start, record = device_counters(RUNTIME), fallback_log_size()
    set_launch_fault(RUNTIME, FAULT)
    thread = threading.Thread(target=keep_failing)
    thread.start()
    i = 0
    # Until both threads have made their calls (the failing one may be slow to start).
    while i < CALLS or (len(out["failing"]) < 30 and i < 20 * CALLS):
        x = BATCHES[i % len(BATCHES)]
        i += 1
        before = kvu_w.numpy()
        try:
            with tf.device(KVU):
                loss = kvu_train(x)
            got, device = float(loss), loss.device
            want = float(cpu_train(x))
            out["train"].append(["ok", len(x), got, want, device, kvu_w.numpy().tolist(),
                                 cpu_w.numpy().tolist()])
        except tf.errors.OpError as e:
            # Unclustered, the update may have run before a launch of the loss was skipped.
            cpu_w.assign(before)
            cpu_train(x)
            held = kvu_w.numpy()
            whole = bool(np.array_equal(held, before) or
                         np.allclose(held, cpu_w.numpy(), rtol=1e-5, atol=1e-5))
            out["train"].append(["error", len(x)] + failure(e) + [whole])
        cpu_w.assign(kvu_w)  # the twin goes on from what KVU holds
    stop.set()
    thread.join()
    set_launch_fault(RUNTIME, "")
    ran = device_counters(RUNTIME)
    cpu_a.assign(kvu_a)
    out["rescued"] = [l for l in fallback_log_since(record) if " launch-failed " in l]
    out["after"] = [[float(kvu_train(x)), float(cpu_train(x)), float(kvu_failing[0](x)),
                     float(cpu_failing[0](x))] for x in BATCHES]
    out["launches"] = ran.launches - start.launches
    out["after_failed_items"] = device_counters(RUNTIME).failed_items - ran.failed_items
    print(json.dumps(out))
    '''
)

_PIPELINES = _PRELUDE + textwrap.dedent(
    r'''
    CALLS = int(sys.argv[4])
    ROWS = [4, 0, 3, 1, 2, 4, 5]  # rows of element i: ROWS[i % 7]
    X = tf.constant(np.ones([4, 3], np.float32))


    def element(i):
        rows = tf.gather(tf.constant(ROWS), i % len(ROWS))
        return tf.cast(i, tf.float32), tf.fill([rows, 3], tf.cast(i, tf.float32) + 0.5)


    with tf.device(KVU):
        other_v = tf.Variable(tf.zeros([3]))

    @tf.function
    def other(x):  # another thread's work: no kernel of the steps' in it
        other_v.assign_sub(-tf.reduce_max(tf.tanh(x), 0))
        return tf.reduce_max(x)


    def distribute(strategy, data):
        # A mirrored strategy rebatches a dataset it distributes, which needs a batch dimension
        # in every element; one made per input pipeline is taken as it is.
        if isinstance(strategy, tf.distribute.OneDeviceStrategy):
            return strategy.experimental_distribute_dataset(data)
        return strategy.distribute_datasets_from_function(lambda _: data)


    def run(road, per_call):
        data = tf.data.Dataset.range(CALLS * per_call + 8).map(element)
        if road == "prefetch":
            iterator = iter(data.apply(tf.data.experimental.prefetch_to_device(KVU, 3)))
        else:
            strategy = (tf.distribute.OneDeviceStrategy(KVU) if road == "one"
                        else tf.distribute.MirroredStrategy([KVU]))
            iterator = iter(distribute(strategy, data))
        with tf.device(KVU):
            total = tf.Variable(tf.zeros([3]))
            seen = tf.Variable(0.0)

        def consume(i, x):
            y = tf.sin(x) * 2.0
            total.assign_add(tf.reduce_sum(y, 0))
            seen.assign_add(i + 0.0 * tf.reduce_sum(y))  # after the sine, as the total
            return i

        @tf.function
        def steps(iterator):
            ids = tf.TensorArray(tf.float32, size=per_call)
            for k in tf.range(per_call):
                i, x = next(iterator)
                got = consume(i, x) if road == "prefetch" else strategy.run(consume, args=(i, x))
                ids = ids.write(k, got)
            return ids.stack()

        warm = iter(data.apply(tf.data.experimental.prefetch_to_device(KVU, 3)) if road ==
                    "prefetch" else distribute(strategy, data))
        with tf.device(KVU):
            step_recipes = recipes_of(lambda: [steps(warm) for _ in range(len(ROWS))])
            other_recipes = recipes_of(lambda: other(X))
        total.assign(tf.zeros([3]))
        seen.assign(0.0)
        other_v.assign(tf.zeros([3]))
        with tf.device(KVU):
            other(X)
        other_runs = {"steps": 1, "errors": []}
        stop = threading.Event()

        def keep_other():
            while not stop.is_set():
                before = other_v.numpy()
                try:
                    with tf.device(KVU):
                        other(X)
                    other_runs["steps"] += 1
                except tf.errors.OpError as e:
                    # Its update and its sum are apart: the update may have run.
                    moved = other_v.numpy() - before
                    applied = bool(np.allclose(moved, np.tanh(1.0), rtol=1e-5))
                    other_runs["steps"] += applied
                    other_runs["errors"].append(
                        failure(e) + [applied or bool(np.array_equal(moved, np.zeros(3)))])

        thread = threading.Thread(target=keep_other)
        thread.start()
        calls, start = [], device_counters(RUNTIME).launches
        for call in range(CALLS):
            failing, ids, error = every_third_failing(call, lambda: steps(iterator))
            calls.append(["ok", failing, np.asarray(ids).tolist(), ids.device] if error is None
                         else ["error", failing] + error)
        stop.set()
        thread.join()
        return {"calls": calls, "total": total.numpy().tolist(), "seen": float(seen.numpy()),
                "other_steps": other_runs["steps"], "other_errors": other_runs["errors"],
                "other_v": other_v.numpy().tolist(),
                "launches": device_counters(RUNTIME).launches - start,
                "step_recipes": step_recipes, "other_recipes": other_recipes}


    print(json.dumps({f"{road} {per_call}": run(road, per_call)
                      for road in ("prefetch", "one", "mirrored") for per_call in (1, 3)}))
    '''
)

_READER = _PRELUDE + textwrap.dedent(
    r'''
    from launch_faults import big_and_small_step
    CALLS = int(sys.argv[4])
    big, small, step = big_and_small_step(tf, KVU)
    with tf.device(KVU):
        step()
    small.assign(tf.zeros_like(small)), big.assign(tf.zeros_like(big))
    read = {"values": [], "errors": []}
    stop = threading.Event()

    def keep_reading():
        while not stop.is_set():
            try:
                read["values"].append(small.numpy().tolist())
            except tf.errors.OpError as e:
                read["errors"].append(failure(e))

    thread = threading.Thread(target=keep_reading)
    thread.start()
    steps, calls = 0, []
    for call in range(CALLS):
        failing, _, error = every_third_failing(call, lambda: step().numpy())
        steps += error is None
        calls.append([failing] + (error or ["ok"]))
        try:
            held = [small.numpy().tolist(), float(np.min(big.numpy())), float(np.max(big.numpy()))]
        except tf.errors.OpError as e:
            held = failure(e)
            small.assign(tf.fill([4], float(steps))), big.assign(tf.fill(big.shape, float(steps)))
        calls[-1] += [steps, held]
    stop.set()
    thread.join()
    print(json.dumps({"calls": calls, "read": read}))
    '''
)

_CLUSTERING = {"on": {}, "off": {"TF_DISABLE_VORUDE": "1"}}
_FALLBACK = {"on": {}, "off": {"TF_CPU_RUNTIME_FALLBACK": "off"}}
_RESCUE = "the failing kernel's cluster is rescued on the CPU on purpose"
# (clustering, fallback, fault). Unclustered, single kernels have no fallback.
_ROWS = [
    pytest.param("on", "on", "sin_fwd*@async", id="clustered-rescued-async",
                 marks=pytest.mark.expects_cpu_fallback(reason=_RESCUE)),
    pytest.param("on", "off", "sin_fwd*@async", id="clustered-fallback_off-async"),
    pytest.param("off", "off", "sin_fwd*@async", id="unclustered-async"),
    pytest.param("off", "off", "sin_fwd*", id="unclustered-enqueue"),
]
_CALL_FAILS = "failed on the device after its launch was accepted"


def _run(plugin, monkeypatch, tmp_path, code, clustering, fallback, fault, calls, **more):
    # A fresh interpreter, as a user starts one: the threads interleave as they do there.
    monkeypatch.setenv("KVU_TEST_FRESH_INTERPRETERS", "1")
    child = tmp_path / "child.py"
    child.write_text(code)
    env = dict(_CLUSTERING[clustering], **_FALLBACK[fallback], KVUSIM_TRACE=str(tmp_path / "trace"),
               **more)
    out = run_python_file(child, plugin, runtime_path(), fault, calls, env=env, cwd=tmp_path,
                          timeout=240)
    assert out.returncode == 0, out.stderr[-6000:]
    assert "A call ended before" not in out.stderr  # no failure was left untold
    return json.loads(out.stdout.strip().splitlines()[-1])


def _told_anothers(message, own, others):
    """Whether `message` tells a call's failure of a recipe that only the other thread's work
    launches (not the skipping of one's own launch behind it)."""
    return any(f"Recipe {r} {_CALL_FAILS}" in message for r in set(others) - set(own))


@pytest.mark.parametrize("clustering,fallback,fault", _ROWS)
def test_a_thread_training_beside_a_failing_thread_gets_the_cpus_values(
        plugin, tmp_path, monkeypatch, clustering, fallback, fault):
    r = _run(plugin, monkeypatch, tmp_path, _TWO_THREADS, clustering, fallback, fault, 150)
    failing, train = r["failing"], r["train"]
    assert r["launches"] > 0
    rescued = fallback == "on"
    errors = [f for f in failing if f[0] == "error"]
    assert len(failing) >= 30 and (rescued or errors), failing[:3]
    for f in failing:
        if f[0] == "ok":
            # Rescued, or an empty batch that launched nothing: the CPU's values.
            assert rescued or f[1] == 0, f
            assert f[2] == pytest.approx(f[3], rel=1e-5, abs=1e-5), f
            np.testing.assert_allclose(f[4], f[5], rtol=1e-5, atol=1e-5)
        else:
            assert not rescued and f[1] > 0, f
            assert f[2] == "InternalError" and "fail" in f[3], f
            assert f[4], f  # the variable kept its value
    own, others = r["failing_recipes"], r["train_recipes"]
    assert own and others and set(own) != set(others), (own, others)
    # Each function of the failing kind was rescued, beside the training.
    assert len(r["rescued"]) >= 5 if rescued else r["rescued"] == [], r["rescued"]
    for e in errors:
        assert not _told_anothers(e[3], own, others), e
    ok = [t for t in train if t[0] == "ok"]
    assert len(train) >= 150 and len(ok) > len(train) // 2, [t for t in train if t[0] != "ok"][:3]
    for t in train:
        if t[0] == "ok":
            assert t[2] == pytest.approx(t[3], rel=1e-5, abs=1e-5), t[:5]
            np.testing.assert_allclose(t[5], t[6], rtol=1e-5, atol=1e-5)
            assert t[4].endswith("/device:KVU:0"), t[4]
        else:
            # Its own launch, skipped behind the failed one: reported, the weights whole (as
            # before the call, or after its update when a later launch was skipped).
            assert t[2] == "InternalError" and "fail" in t[3], t
            assert not _told_anothers(t[3], others, own), t
            assert t[4], t
    for kvu_loss, cpu_loss, kvu_s, cpu_s in r["after"]:
        assert kvu_loss == pytest.approx(cpu_loss, rel=1e-5, abs=1e-5)
        assert kvu_s == pytest.approx(cpu_s, rel=1e-5, abs=1e-5)
    assert r["after_failed_items"] == 0


@pytest.mark.parametrize("clustering,fallback,fault", _ROWS[:3])
def test_device_pipelines_beside_failing_calls_lose_and_repeat_no_element(
        plugin, tmp_path, monkeypatch, clustering, fallback, fault):
    r = _run(plugin, monkeypatch, tmp_path, _PIPELINES, clustering, fallback, fault, 45)
    rows = [4, 0, 3, 1, 2, 4, 5]
    rescued = fallback == "on"
    for case, run in r.items():
        per_call = int(case.split()[1])
        calls = run["calls"]
        assert run["launches"] > 0, case
        own, others = run["step_recipes"], run["other_recipes"]
        assert own and others and set(own) != set(others), (case, own, others)
        succeeded, taken_by_failed, last = [], [], -1.0
        for n, c in enumerate(calls):
            if c[0] == "error":
                # Only a failing call fails, and only one whose elements have rows.
                assert c[1] and not rescued, (case, n, c)
                assert c[2] == "InternalError" and "fail" in c[3], (case, n, c)
                assert not _told_anothers(c[3], own, others), (case, n, c)
                assert per_call > 1 or rows[n % 7] > 0, (case, n, c)
                continue
            ids = c[2]
            assert c[3].endswith("/device:KVU:0"), (case, c)
            # The next elements in order: each failed call since the last success took at
            # least one and at most a call's worth.
            assert ids == [ids[0] + k for k in range(per_call)] and ids[0] > last, (case, n, ids)
            failed_since = 0
            for d in reversed(calls[:n]):
                if d[0] == "ok":
                    break
                failed_since += 1
            assert failed_since <= ids[0] - last - 1 <= failed_since * per_call, (case, n, ids)
            if per_call == 1 or rescued:
                assert ids == [float(n * per_call + k) for k in range(per_call)], (case, n, ids)
            if c[1] and not rescued:
                assert per_call == 1 and rows[n % 7] == 0, (case, n, c)  # launched nothing
            taken_by_failed += [float(i) for i in range(int(last) + 1, int(ids[0]))]
            succeeded += ids
            last = ids[-1]
        # The fault reached this road: without the rescue some of its calls failed.
        assert rescued or any(c[0] == "error" for c in calls), (case, calls)
        # The variables hold the steps that succeeded, no more and no less: those of the calls
        # that succeeded, and of a failed call's loop only steps of empty elements before the
        # failing one (they add nothing to the total).
        want = sum(2 * np.sin(np.full([rows[int(i) % 7], 3], i + 0.5, np.float32)).sum(0)
                   for i in succeeded)
        np.testing.assert_allclose(run["total"], want, rtol=1e-5, atol=1e-5, err_msg=case)
        extra = run["seen"] - sum(succeeded)
        empty_taken = [i for i in taken_by_failed if rows[int(i) % 7] == 0]
        assert 0 <= extra <= sum(empty_taken), (case, extra, empty_taken)
        # The other thread: told only of its own launches; its variable holds its whole steps.
        for e in run["other_errors"]:
            assert e[0] == "InternalError" and not _told_anothers(e[1], others, own), (case, e)
            assert e[2], (case, e)
        assert run["other_steps"] > 1, case
        np.testing.assert_allclose(run["other_v"], [np.tanh(1.0) * run["other_steps"]] * 3,
                                   rtol=1e-5, err_msg=case)


# (clustering, fallback, device memory in MB: 400 leaves no room for fresh buffers)
_WRITES = [
    pytest.param("on", "off", None, id="out_of_place"),
    pytest.param("off", "off", None, id="out_of_place-unclustered"),
    pytest.param("on", "on", None, id="out_of_place-rescued",
                 marks=pytest.mark.expects_cpu_fallback(reason=_RESCUE)),
    pytest.param("on", "off", "400", id="in_place"),
]


@pytest.mark.parametrize("clustering,fallback,memory", _WRITES)
def test_a_reader_beside_a_failing_write_sees_only_whole_steps(plugin, tmp_path, monkeypatch,
                                                              clustering, fallback, memory):
    more = {"KVUSIM_DEVICE_MEMORY_MB": memory} if memory else {}
    r = _run(plugin, monkeypatch, tmp_path, _READER, clustering, fallback, "add_*@async", 15,
             **more)
    lost = "the variables it writes in place had no room for a copy"
    for n, (failing, *got) in enumerate(r["calls"]):
        steps, held = got[-2], got[-1]
        if not failing or fallback == "on":
            assert got[0] == "ok", (n, got)
            assert held == [[float(steps)] * 4, float(steps), float(steps)], (n, got)
        elif memory:
            assert got[0] == "DataLossError" and lost in got[1], (n, got)
            assert held[0] == "DataLossError" and lost in held[1], (n, got)
        else:
            assert got[0] == "InternalError" and "fail" in got[1], (n, got)
            assert held == [[float(steps)] * 4, float(steps), float(steps)], (n, got)
    values = r["read"]["values"]
    assert len(values) > 5
    # Whole steps in order: the reader never sees what a failed launch left.
    firsts = [v[0] for v in values]
    assert all(v == [v[0]] * 4 and v[0] == int(v[0]) for v in values), values[:5]
    assert firsts == sorted(firsts) and firsts[-1] <= r["calls"][-1][-2], firsts[-5:]
    for e in r["read"]["errors"]:
        assert memory and e[0] == "DataLossError" and lost in e[1], e
