"""The fallback guard of conftest.py: a test whose child process has device work rescued by the
CPU fails with the plug-in's records of it, unless the test, or its row, declares that it expects
a fallback; a test whose work stays on the device passes untouched.

A pytest of its own runs a small test file under this directory's conftest: its children compile
a clustered tf.function while the stand-in refuses the recipe's compile, so the CPU fallback
takes the cluster over (or, with the fallback off, the call fails and nothing is rescued).
"""
import pathlib
import subprocess
import sys
import textwrap

from conftest import child_env

HERE = pathlib.Path(__file__).resolve().parent

_TESTS = textwrap.dedent(
    '''
    import json, sys
    import pytest
    from conftest import expect_cpu_fallback, plugin_path, run_python

    CHILD = """
    import json, os, sys
    import tensorflow as tf
    tf.load_library(sys.argv[1])
    tf.config.set_soft_device_placement(False)

    @tf.function
    def f(x):
        return tf.sin(x) * 2.0 + 1.0

    if sys.argv[2] == "refused":
        os.environ["KVUSIM_FAIL_COMPILE"] = "recipe:*"
    try:
        with tf.device("/device:KVU:0"):
            y = f(tf.constant([1.0, 2.0]))
        print(json.dumps({"device": y.device, "y": y.numpy().tolist()}))
    except Exception as e:
        print(json.dumps({"error": type(e).__name__}))
    """

    def run(case, env=None):
        out = run_python(CHILD, plugin_path(), case, env=env, cwd=".", timeout=300)
        assert out.returncode == 0, out.stderr[-3000:]
        return json.loads(out.stdout.strip().splitlines()[-1])

    def test_rescued_undeclared():
        assert run("refused")["device"].endswith("KVU:0")

    @pytest.mark.expects_cpu_fallback(reason="the stand-in refuses the recipe's compile")
    def test_rescued_declared():
        assert run("refused")["device"].endswith("KVU:0")

    @pytest.mark.parametrize("case", [
        "clean",
        pytest.param("refused", marks=pytest.mark.expects_cpu_fallback(
            reason="the stand-in refuses the recipe's compile")),
        "refused",
    ])
    def test_row(case):
        assert run(case)["device"].endswith("KVU:0")

    @pytest.fixture(scope="module")
    def shared():
        # A child whose results several tests read, started by whichever runs first.
        expect_cpu_fallback("the stand-in refuses the recipe's compile")
        return run("refused")

    def test_shared_first(shared):
        assert shared["device"].endswith("KVU:0")

    def test_shared_second(shared):
        assert shared["device"].endswith("KVU:0")

    @pytest.mark.expects_cpu_fallback
    def test_declared_without_reason():
        assert run("clean")["device"].endswith("KVU:0")

    def test_refused_without_fallback():
        # Nothing is rescued: the call's own failure is what the test sees.
        assert run("refused", {"TF_CPU_RUNTIME_FALLBACK": "off"}) == {"error": "InternalError"}
    '''
)


def test_guard_fails_undeclared_fallbacks_and_passes_declared_ones(plugin, tmp_path):
    (tmp_path / "test_guarded.py").write_text(_TESTS)
    env = child_env({"PYTHONPATH": str(HERE), "PYTHONDONTWRITEBYTECODE": "1"})
    done = subprocess.run(
        [sys.executable, "-m", "pytest", "-p", "conftest", "-p", "no:cacheprovider", "-p",
         "no:xdist", "-q", "-rA", "test_guarded.py"],
        capture_output=True, text=True, cwd=tmp_path, env=env, timeout=900, check=False)
    outcomes = {}
    for line in done.stdout.splitlines():
        for word in ("PASSED", "FAILED"):
            if line.startswith(word + " "):
                outcomes[line.split()[1].split("::")[1]] = word
    assert outcomes == {
        "test_rescued_undeclared": "FAILED",
        "test_rescued_declared": "PASSED",
        "test_row[clean]": "PASSED",
        "test_row[refused0]": "PASSED",
        "test_row[refused1]": "FAILED",
        "test_shared_first": "PASSED",
        "test_shared_second": "PASSED",
        "test_declared_without_reason": "FAILED",
        "test_refused_without_fallback": "PASSED",
    }, done.stdout[-6000:] + done.stderr[-3000:]
    # The failure names what fell back: the failed run and the delegation, with the cluster.
    failures = done.stdout.split("_ test_rescued_undeclared _")[1].split("_ test_row")[0]
    assert "device work fell back to the CPU during this test" in failures, done.stdout[-6000:]
    assert "launch-failed cluster=" in failures and "delegated cluster=" in failures, failures
