"""The warm interpreter of the harness runs a script as a fresh `python -c` does, and takes only
the scripts a fresh interpreter would run the same way."""
import re
import subprocess
import sys
import textwrap

import pytest

import conftest
from conftest import child_env, is_switch, plugin_path
from warm_interpreter import WarmInterpreter


@pytest.fixture(scope="module")
def warm():
    server = WarmInterpreter(child_env(), is_switch)
    yield server
    server.close()


def _fresh(code, args, env, cwd, timeout=120):
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          env=env, cwd=cwd, timeout=timeout, check=False)


_SCRIPTS = {
    "argv, cwd, name and path": """
        import tensorflow as tf, os, sys
        print(sys.argv, os.path.basename(os.getcwd()), __name__, repr(sys.path[0]))
        """,
    "exit status": """
        import tensorflow, sys
        print("before", flush=True)
        sys.exit(3)
        """,
    "uncaught exception": """
        import tensorflow
        def fail():
            raise ValueError("no such row")
        fail()
        """,
    "atexit and unflushed output": """
        import tensorflow, atexit, sys
        atexit.register(lambda: print("at exit"))
        sys.stdout.write("é\\r\\nno newline")
        sys.stderr.write("to stderr\\n")
        """,
    "the environment, in Python and in C": """
        import tensorflow, ctypes, os
        getenv = ctypes.CDLL(None).getenv
        getenv.restype = ctypes.c_char_p
        print(os.environ.get("KVUSIM_ROW"), getenv(b"KVUSIM_ROW"), getenv(b"TF_KVU_UNSET_HERE"))
        """,
    "a log level set for the plug-in": """
        import tensorflow as tf, sys
        tf.load_library(sys.argv[1])
        with tf.device("/device:KVU:0"):
            print((tf.zeros([2]) + 1).numpy())
        """,
}


def _untimed(log):
    """TensorFlow's log lines without their time stamps."""
    return re.sub(r"^\d{4}-\d\d-\d\d [\d:.]+: ", "", log, flags=re.M)


# TensorFlow's log level is read after the import: the plug-in's start-up lines follow it.
_ROWS = [(name, "0") for name in sorted(_SCRIPTS)] + [("a log level set for the plug-in", "3")]


@pytest.mark.parametrize("name,level", _ROWS)
def test_a_script_runs_as_in_a_fresh_interpreter(warm, tmp_path, name, level):
    code = textwrap.dedent(_SCRIPTS[name])
    args = [str(plugin_path()), "second argument"]
    env = child_env({"KVUSIM_ROW": "row value", "TF_CPP_MIN_LOG_LEVEL": level})
    assert warm.eligible(code, env, tmp_path)
    served = warm.served
    got = warm.run(code, args, env, tmp_path, 120)
    assert warm.served == served + 1
    want = _fresh(code, args, env, tmp_path)
    assert (got.returncode, got.stdout, _untimed(got.stderr)) == (
        want.returncode, want.stdout, _untimed(want.stderr))
    assert got.args == want.args


def test_children_draw_random_numbers_of_their_own(warm, tmp_path):
    code = "import tensorflow, numpy, random\nprint(numpy.random.rand(), random.random())"
    runs = {warm.run(code, [], child_env(), tmp_path, 120).stdout for _ in range(3)}
    assert len(runs) == 3, runs


def test_a_child_past_its_timeout_is_killed_and_reported(warm, tmp_path):
    code = "import tensorflow, os, time\nprint(os.getpid(), flush=True)\ntime.sleep(120)"
    with pytest.raises(subprocess.TimeoutExpired) as raised:
        warm.run(code, [], child_env(), tmp_path, 5)
    pid = int(raised.value.stdout.split()[0])
    with pytest.raises(ProcessLookupError):
        import os
        os.kill(pid, 0)
    # The server goes on serving.
    assert warm.run("import tensorflow\nprint(1)", [], child_env(), tmp_path, 60).stdout == "1\n"


_PLAIN = "import tensorflow as tf\nprint(tf.constant(1))\n"


@pytest.mark.parametrize("env,code,taken", [
    ({}, _PLAIN, True),
    ({"KVUSIM_TRACE": "trace.txt", "TF_CPP_MIN_LOG_LEVEL": "0"}, _PLAIN, True),
    # Read while TensorFlow is imported, or not a switch at all: a fresh interpreter.
    ({"TF_CPP_VMODULE": "kavero_device=2"}, _PLAIN, False),
    ({"TF_CPP_MAX_VLOG_LEVEL": "1"}, _PLAIN, False),
    ({"OMP_NUM_THREADS": "3"}, _PLAIN, False),
    ({"TF_ENABLE_ONEDNN_OPTS": "0"}, _PLAIN, False),
    # What a script does before it imports TensorFlow.
    ({}, "import os\nos.environ['TF_CPP_VMODULE'] = 'x=1'\n" + _PLAIN, False),
    ({}, _PLAIN + "import os\nos.environ['KVUSIM_TRACE'] = 't'\n", True),
    ({}, "import kavero\n" + _PLAIN, False),
    ({}, "import sys\nassert 'tensorflow' not in sys.modules\n" + _PLAIN, False),
    ({}, "import sys\nprint(sys.version)\n", False),
    # What tells a forked child from a fresh process.
    ({}, _PLAIN + "print(open('/proc/self/status').read())\n", False),
    ({}, _PLAIN + "import os\nprint(os.getppid())\n", False),
    ({}, _PLAIN + "import sys\nprint(sys.stdin.read())\n", False),
], ids=lambda v: repr(v)[:40])
def test_only_scripts_a_fresh_interpreter_would_run_alike_are_taken(warm, tmp_path, env, code,
                                                                     taken):
    assert warm.eligible(code, child_env(env), tmp_path) is taken
    assert warm.eligible(code, child_env(env), tmp_path / "missing") is False


@pytest.mark.parametrize("fresh", [None, "1"])
def test_run_python_takes_the_warm_road_for_an_eligible_script(tmp_path, monkeypatch, fresh):
    monkeypatch.delenv("KVU_TEST_FRESH_INTERPRETERS", raising=False)
    conftest.run_python(_PLAIN, cwd=tmp_path)  # starts the server of this process
    if fresh:
        monkeypatch.setenv("KVU_TEST_FRESH_INTERPRETERS", fresh)
    served = conftest._warm.served
    done = conftest.run_python(_PLAIN, env={"KVUSIM_TRACE": str(tmp_path / "t")}, cwd=tmp_path)
    served += not fresh
    assert done.returncode == 0 and conftest._warm.served == served, done.stderr
    done = conftest.run_python(_PLAIN, env={"OMP_NUM_THREADS": "3"}, cwd=tmp_path)
    assert done.returncode == 0 and conftest._warm.served == served, done.stderr


_GETENV_NOTES = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>
static char *(*real_getenv)(const char *);
static void note(const char *name) {
  char line[300];
  int n = snprintf(line, sizeof line, "READ %s\n", name);
  if (n > 0) write(2, line, n < (int)sizeof line ? n : (int)sizeof line - 1);
}
char *getenv(const char *name) {
  if (!real_getenv) real_getenv = (char *(*)(const char *))dlsym(RTLD_NEXT, "getenv");
  note(name);
  return real_getenv(name);
}
char *secure_getenv(const char *name) { return getenv(name); }
"""

_IMPORT_NOTING_READS = """
import os, sys
class Noted(type(os.environ)):
    def __getitem__(self, key):
        sys.stderr.write(f"READ {key}\\n")
        return super().__getitem__(key)
    def __contains__(self, key):
        sys.stderr.write(f"READ {key}\\n")
        return super().__contains__(key)
e = os.environ
os.environ = Noted(e._data, e.encodekey, e.decodekey, e.encodevalue, e.decodevalue)
import numpy, tensorflow
sys.stderr.write("IMPORTED\\n")
"""


def test_no_setting_read_while_tensorflow_is_imported_may_differ(tmp_path):
    """What the server's imports read, in C (getenv) and in Python (os.environ), is what a
    script's environment may not change: a TensorFlow that read another name would fail here."""
    import shutil
    import warm_interpreter

    source, library = tmp_path / "notes.c", tmp_path / "notes.so"
    source.write_text(_GETENV_NOTES)
    compiler = shutil.which("cc") or shutil.which("gcc")
    assert compiler, "a C compiler builds the project and this test's getenv shim"
    subprocess.run([compiler, "-shared", "-fPIC", "-O1", str(source), "-o", str(library), "-ldl"],
                   check=True, timeout=120)
    done = _fresh(_IMPORT_NOTING_READS, [], child_env({"LD_PRELOAD": str(library)}), tmp_path)
    assert done.returncode == 0, done.stderr[-3000:]
    before_end = done.stderr.split("IMPORTED")[0]
    read = set(re.findall(r"^READ (\S+)$", before_end, re.M))
    assert {"TF_CPP_VMODULE", "OPENBLAS_NUM_THREADS"} <= read  # the shim and the wrapper work
    assert sorted(n for n in read if warm_interpreter.may_differ(n, is_switch)
                  and n not in warm_interpreter.SET_BY_IMPORT) == []


def test_what_the_import_sets_is_what_a_child_sees(warm, tmp_path):
    code = "import tensorflow, os\nprint(sorted((n, os.environ.get(n)) for n in %r))" % (
        sorted(__import__("warm_interpreter").SET_BY_IMPORT),)
    for given in (None, "0", "1"):
        env = child_env({"TF2_BEHAVIOR": given})
        assert warm.eligible(code, env, tmp_path)
        got, want = warm.run(code, [], env, tmp_path, 120), _fresh(code, [], env, tmp_path)
        assert (got.returncode, got.stdout) == (want.returncode, want.stdout) == (
            0, "[('TF2_BEHAVIOR', '1')]\n"), (got.stderr, want.stderr)


def test_a_script_file_runs_as_python_runs_it(warm, tmp_path):
    script = tmp_path / "script.py"
    script.write_text(textwrap.dedent("""
        import tensorflow as tf, inspect, os, sys
        def converted(x):
            return x + 1
        print(sys.argv, __file__, __name__, sys.path[0] == os.path.dirname(__file__))
        print(inspect.getsource(converted))
        raise SystemExit(int(tf.function(converted)(tf.constant(4))))
        """))
    args, env = ["one", "2"], child_env()
    got = warm.run(script.read_text(), args, env, tmp_path, 120, path=script)
    want = subprocess.run([sys.executable, str(script), *args], capture_output=True, text=True,
                          env=env, cwd=tmp_path, timeout=120, check=False)
    assert (got.returncode, got.stdout, _untimed(got.stderr), got.args) == (
        want.returncode, want.stdout, _untimed(want.stderr), want.args)
    assert got.returncode == 5 and "return x + 1" in got.stdout
