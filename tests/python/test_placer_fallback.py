"""The placer fallback in a real TensorFlow: an op without a "KVU" kernel that updates a resource
variable on "/device:KVU:0" runs on the CPU with a temporary CPU copy of the variable, loaded from
and written back to the device variable.

- In a tf.function that also updates the variable on the device before the op and reads it
  after, and in the true branch of a tf.cond (with and without other uses of the variable in the
  function), the variable and the results equal the same steps on the CPU; the device ran its
  part and the variable's value travelled between device and host.
- The dump of the pass (PRE_PLACEMENT 99) shows the rewritten op ("_kavero_placer_fallback") and
  its transfers ("_kavero_placer_fallback_xfer" "in" and "out"), still there after the fix pass;
  with TF_PLACER_FALLBACK=0 they are gone and placement fails as it did without the fallback.

Soft device placement is off. Each case runs a fresh interpreter: the switch and the dump
directory belong to the process.
"""
import json
import textwrap

import pytest

from conftest import COUNTERS_PRELUDE, run_python, runtime_path

# The op has CPU kernels only; the child checks that the device registered none for it.
_OP = "ResourceApplyProximalGradientDescent"
_CANNOT_PLACE = "was colocated with a group of nodes that required incompatible device"

# argv: plug-in, runtime, scenario ("step" or "cond"), dump directory or "".
_CHILD = (
    textwrap.dedent(
        """
        import json, pathlib, sys
        import tensorflow as tf
        from google.protobuf import text_format
        from tensorflow.python.framework import kernels
        tf.load_library(sys.argv[1])
        tf.config.set_soft_device_placement(False)
        """
    )
    + COUNTERS_PRELUDE
    + textwrap.dedent(
        f"""
        OP = {_OP!r}

        def apply(v, delta):
            tf.raw_ops.ResourceApplyProximalGradientDescent(
                var=v.handle, alpha=0.5, l1=0.0, l2=0.1, delta=delta)

        def steps(v):
            if sys.argv[3] == "step":
                @tf.function
                def step(delta):
                    v.assign_add(delta * 3.0)
                    apply(v, delta)
                    return v.read_value() * 2.0 + 1.0
                return [step(tf.constant(d)) for d in ([1.0, 0.5, -1.0], [0.25, 0.5, 2.0])]

            # The variable only in the branch: its type is found behind the switch's true side.
            @tf.function
            def branch_only(delta, pred):
                def applied():
                    apply(v, delta)
                    return tf.constant(1.0)
                return tf.cond(pred, applied, lambda: tf.constant(0.0))

            @tf.function
            def step(delta, pred):
                v.assign_add(delta * 3.0)
                def applied():
                    apply(v, delta)
                    return tf.constant(1.0)
                taken = tf.cond(pred, applied, lambda: tf.constant(0.0))
                return v.read_value() * 2.0 + taken
            return [branch_only(tf.constant([1.0, 0.5, -1.0]), tf.constant(True)),
                    branch_only(tf.constant([0.5, 0.5, 0.5]), tf.constant(False)),
                    step(tf.constant([1.0, 0.5, -1.0]), tf.constant(True)),
                    step(tf.constant([0.25, 0.5, 2.0]), tf.constant(False)),
                    step(tf.constant([2.0, -1.0, 0.5]), tf.constant(True))]

        def run(device, scope):
            with tf.device(device):
                v = tf.Variable([1.0, 2.0, 3.0])
            before = device_counters(sys.argv[2])
            try:
                with tf.device(scope):
                    outs = steps(v)
            except tf.errors.OpError as e:
                return {{"error": type(e).__name__, "message": e.message}}
            after = device_counters(sys.argv[2])
            return {{"value": v.numpy().tolist(), "outs": [o.numpy().tolist() for o in outs],
                    "variable_device": v.handle.device,
                    "device_nodes": after.nodes_executed - before.nodes_executed,
                    "copies": sum(after.copies_enqueued) - sum(before.copies_enqueued)}}

        def marks(pattern):
            # What the dumps matching `pattern` show of the fallback's nodes and attributes.
            found = {{"rewritten": [], "xfers": [], "ops": []}}
            for path in sorted(pathlib.Path(sys.argv[4]).glob(pattern)):
                graph = text_format.Parse(path.read_text(), tf.compat.v1.GraphDef())
                for node in graph.node:
                    if "_kavero_placer_fallback" in node.attr:
                        found["rewritten"].append(
                            [node.op, list(node.attr["_kavero_placer_fallback"].list.i)])
                    if "_kavero_placer_fallback_xfer" in node.attr:
                        found["xfers"].append(
                            node.attr["_kavero_placer_fallback_xfer"].s.decode())
                    if "/placerfallback/" in node.name:
                        shared = node.attr["shared_name"].s.decode()
                        found["ops"].append([node.op, shared])
            return found

        # The oracle runs first, all on the CPU; the device run places ops as TensorFlow does.
        result = {{"cpu": run("/device:CPU:0", "/device:CPU:0"), "kvu": run("/device:KVU:0", None)}}
        result["device_kernels"] = [k.device_type for k in
                                    kernels.get_registered_kernels_for_op(OP).kernel
                                    if k.device_type in ("KVU", "DEFAULT")]
        if sys.argv[4]:
            result["pass"] = marks("kavero_PRE_PLACEMENT_99_PlacerFallbackPass*.pbtxt")
            result["fix"] = marks("kavero_POST_REWRITE_FOR_EXEC_03_FixPlacerFallbackPass*.pbtxt")
        print(json.dumps(result))
        """
    )
)


def _run(plugin, tmp_path, scenario, dump=False, env=None):
    dumps = tmp_path / "dumps"
    env = dict(env or {}, TF_CPP_MIN_LOG_LEVEL="2")
    if dump:
        dumps.mkdir()
        env["TF_DUMP_GRAPH_PREFIX"] = str(dumps)
    done = run_python(_CHILD, plugin, runtime_path(), scenario, dumps if dump else "", env=env,
                      cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr[-4000:]
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["device_kernels"] == [], f"{_OP} has a device kernel now: pick another op"
    return result


def _assert_equals_cpu(result):
    cpu, kvu = result["cpu"], result["kvu"]
    assert "error" not in cpu, cpu
    assert "error" not in kvu, kvu
    assert kvu["variable_device"].endswith("/device:KVU:0")
    assert kvu["value"] == pytest.approx(cpu["value"], rel=1e-6)
    assert len(kvu["outs"]) == len(cpu["outs"])
    for got, wanted in zip(kvu["outs"], cpu["outs"]):
        assert got == pytest.approx(wanted, rel=1e-6)
    # The variable was updated on the device and crossed to the host and back for the CPU op.
    assert kvu["device_nodes"] > 0
    assert kvu["copies"] > 0
    # The oracle itself moved: the op changed the variable beyond the device's own updates.
    assert cpu["value"] != pytest.approx([1.0, 2.0, 3.0])


@pytest.mark.parametrize("scenario", ["step", "cond"])
def test_cpu_only_update_of_device_variable_equals_cpu(plugin, tmp_path, scenario):
    _assert_equals_cpu(_run(plugin, tmp_path, scenario))


def test_dump_shows_the_rewrite_and_switch_off_removes_it(plugin, tmp_path):
    (tmp_path / "on").mkdir()
    on = _run(plugin, tmp_path / "on", "step", dump=True)
    _assert_equals_cpu(on)
    for stage in ("pass", "fix"):
        marks = on[stage]
        assert [_OP, [0]] in marks["rewritten"], marks
        assert sorted(set(marks["xfers"])) == ["in", "out"], marks
        ops = {op for op, _ in marks["ops"]}
        assert {"VarHandleOp", "ReadVariableOp", "AssignVariableOp", "DestroyResourceOp"} <= ops
        # The CPU copy is a fresh anonymous variable each run.
        assert ["VarHandleOp", "cd2c89b7-88b7-44c8-ad83-06c2a9158347"] in marks["ops"]

    (tmp_path / "off").mkdir()
    off = _run(plugin, tmp_path / "off", "step", dump=True, env={"TF_PLACER_FALLBACK": "0"})
    assert off["pass"] == {"rewritten": [], "xfers": [], "ops": []}
    assert off["kvu"]["error"] == "InvalidArgumentError", off["kvu"]
    assert _OP in off["kvu"]["message"] and _CANNOT_PLACE in off["kvu"]["message"]
    assert "error" not in off["cpu"], off["cpu"]
