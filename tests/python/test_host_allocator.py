"""The plug-in's host allocator, which TensorFlow hands out for host memory once the plug-in is
loaded.

TensorFlow picks its host allocator once per process, so every case runs in a child process.
TensorFlow's own host allocator keeps no statistics, so readable memory statistics of "CPU:0"
show that the plug-in's allocator serves host tensors; an out-of-memory error names the
allocator.
"""
import os
import subprocess
import sys
import textwrap

MiB = 1 << 20

# Prints the memory statistics of CPU:0 before and while a 64 MiB host tensor lives ("none"
# when TensorFlow's allocator keeps none), loading the plug-in before or after the first host
# allocation, or not at all.
STATS_SCRIPT = textwrap.dedent("""
    import sys
    import tensorflow as tf

    def stats():
        try:
            return tf.config.experimental.get_memory_info("CPU:0")["current"]
        except ValueError:
            return "none"

    plugin, when = sys.argv[1], sys.argv[2]
    if when == "before":
        tf.load_library(plugin)
    before = stats()
    tensor = tf.zeros([64 << 20], tf.uint8)
    during = stats()
    if when == "after":
        tf.load_library(plugin)
    print("stats", before, during, stats())
""")

# Allocates host tensors of the given sizes in MiB, in order, and prints "ok" or the error. The
# tensors are left uninitialised, so their memory is never touched.
ALLOCATE_SCRIPT = textwrap.dedent("""
    import sys
    import tensorflow as tf

    tf.load_library(sys.argv[1])
    kept = []
    for mib in sys.argv[2:]:
        try:
            with tf.device("/device:CPU:0"):  # host memory, not the accelerator's
                kept.append(tf.raw_ops.Empty(shape=[int(mib) << 20], dtype=tf.uint8))
            print("ok", mib)
        except tf.errors.ResourceExhaustedError as error:
            print("oom", mib, error.message.splitlines()[0])
""")


def outcomes(result):
    """The script's "ok" and "oom" lines (the plug-in prints reports of its own)."""
    return [l for l in result.stdout.splitlines() if l.split(" ")[0] in ("ok", "oom")]


def run(script, *args, **env):
    child_env = {k: v for k, v in os.environ.items() if not k.startswith("TF_CPU_ALLOCATOR_")}
    child_env.update(env)
    result = subprocess.run([sys.executable, "-c", script, *map(str, args)], env=child_env,
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-4000:]
    return result


def test_tensorflow_host_allocator_is_the_plugins(plugin):
    result = run(STATS_SCRIPT, plugin, "before")
    line = [l for l in result.stdout.splitlines() if l.startswith("stats ")][0]
    _, before, during, after = line.split()
    assert int(during) - int(before) >= 64 * MiB
    assert int(after) == int(during)


def test_late_load_keeps_tensorflows_allocator_and_the_process(plugin):
    # TensorFlow refuses a host allocator registered after its first host allocation; the
    # plug-in then leaves TensorFlow's allocator in place instead of ending the process.
    result = run(STATS_SCRIPT, plugin, "after")
    assert "stats none none none" in result.stdout
    assert "loaded after TensorFlow's first host allocation" in result.stderr


def test_size_variable_bounds_the_host_pool(plugin):
    # 1 GiB of host memory in all: 256 MiB fit, 1.5 GiB never can.
    result = run(ALLOCATE_SCRIPT, plugin, 256, 1536, 256,
                 TF_CPU_ALLOCATOR_SIZE_G="1")
    lines = outcomes(result)
    assert lines[0] == "ok 256"
    assert lines[1].startswith("oom 1536 ")
    assert "by allocator KaveroCpuAllocator" in lines[1]
    assert lines[2] == "ok 256"


def test_without_size_variable_large_tensors_fit(plugin):
    result = run(ALLOCATE_SCRIPT, plugin, 1536)
    assert outcomes(result) == ["ok 1536"]
