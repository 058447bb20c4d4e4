"""Main job: loads the KVU plug-in into TensorFlow and reports what it finds.

Prints the plug-in's version record, the accelerator devices that the runtime reports and the
KVU devices TensorFlow sees, moves a tensor to "/device:KVU:0" and back, runs a tf.function of
shape, cast, fill and broadcast ops on the device, and trains a small Keras model on
"/device:KVU:0" next to the same training on the CPU, both from one set of initial weights.
"""
import ctypes
import os
import pathlib

import numpy as np

os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "1")
import tensorflow as tf  # noqa: E402

REPO = pathlib.Path(__file__).resolve().parents[1]
LIB_DIR = pathlib.Path(os.environ.get("KVU_BUILD_DIR", REPO / "build")) / "lib"


class CrvDeviceInfo(ctypes.Structure):
    _fields_ = [
        ("device_id", ctypes.c_uint32),
        ("module_id", ctypes.c_uint32),
        ("dram_base", ctypes.c_uint64),
        ("dram_size", ctypes.c_uint64),
        ("reserved0", ctypes.c_uint64),
        ("max_dims", ctypes.c_uint32),
        ("compute_engines", ctypes.c_uint32),
        ("copy_engines", ctypes.c_uint32),
        ("api_version", ctypes.c_uint32),
        ("reserved1", ctypes.c_uint32),
        ("device_type", ctypes.c_uint32),
        ("bus_name", ctypes.c_char * 32),
        ("reserved2", ctypes.c_uint8 * 40),
    ]


def main():
    plugin_path = LIB_DIR / "kavero_device.so"
    tf.load_library(str(plugin_path))
    plugin = ctypes.CDLL(str(plugin_path))
    for name in ("VERSION", "VERSION_HASH", "BUILD_DATE", "VERSION_TF"):
        getattr(plugin, name).restype = ctypes.c_char_p
    plugin.BUILD_DIRTY.restype = ctypes.c_bool

    print(f"TensorFlow {tf.__version__}, plug-in {plugin_path}")
    print("version record:", ctypes.c_char_p.in_dll(plugin, "VERSION_STR").value.decode())
    print(f"  version     {plugin.VERSION().decode()}")
    print(f"  commit      {plugin.VERSION_HASH().decode()}")
    print(f"  built       {plugin.BUILD_DATE().decode()}")
    print(f"  TensorFlow  {plugin.VERSION_TF().decode()}")
    print(f"  dirty       {'yes' if plugin.BUILD_DIRTY() else 'no'}")

    runtime = ctypes.CDLL("libCorvane.so")
    version = ctypes.create_string_buffer(128)
    status = runtime.crvDriverGetVersion(version, len(version))
    print(f"runtime driver: {version.value.decode() if status == 0 else f'error {status}'}")
    count = ctypes.c_uint32(0)
    status = runtime.crvDeviceGetCount(ctypes.byref(count))
    if status != 0:
        raise SystemExit(f"crvDeviceGetCount failed with status {status}")
    print(f"accelerator devices: {count.value}")
    for device_id in range(count.value):
        name = ctypes.create_string_buffer(64)
        runtime.crvDeviceGetName(name, len(name), device_id)
        info = CrvDeviceInfo()
        runtime.crvDeviceGetInfo(device_id, ctypes.byref(info))
        free, total = ctypes.c_uint64(0), ctypes.c_uint64(0)
        runtime.crvDeviceGetMemoryInfo(device_id, ctypes.byref(free), ctypes.byref(total))
        print(
            f"  [{device_id}] {name.value.decode()} bus {info.bus_name.decode()} "
            f"type {info.device_type}, memory {free.value >> 20} MiB free of "
            f"{total.value >> 20} MiB, max dims {info.max_dims}"
        )

    print("TensorFlow's KVU devices:", tf.config.list_physical_devices("KVU"))
    with tf.device("/device:KVU:0"):
        on_device = tf.constant([[1.5, -2.0], [3.25, 4.0]])
    back = on_device.numpy()
    print(f"tensor placed on {on_device.device}, copied back: {back.tolist()}")

    # A tf.function of shape, cast, fill and broadcast ops runs as a whole on the device.
    @tf.function
    def shapes_and_casts(x):
        y = tf.reshape(tf.cast(x, tf.bfloat16), [-1, 2])
        z = tf.expand_dims(tf.squeeze(tf.cast(y, tf.float32)), 0)
        return tf.broadcast_to(z, [2, 2, 2]), tf.fill([2], 0.5), tf.shape(z)

    with tf.device("/device:KVU:0"):
        x = tf.identity(tf.constant([1.0, 2.0, 3.0, 4.0]))
        results = shapes_and_casts(x)
    with tf.device("/device:CPU:0"):
        expected = shapes_and_casts(tf.constant([1.0, 2.0, 3.0, 4.0]))
    same = all((a.numpy() == b.numpy()).all() for a, b in zip(results, expected))
    print(f"tf.function on {results[0].device}: {results[0].numpy().tolist()}, "
          f"equal to the CPU: {same}")

    # The device draws its own random numbers, so weights initialised on each device would
    # differ: both trainings start from one set drawn once.
    tf.keras.utils.set_random_seed(0)
    with tf.device("/device:CPU:0"):
        initial_weights = build_model().get_weights()
    kvu_losses, weights_device = train_small_model("/device:KVU:0", initial_weights)
    cpu_losses, _ = train_small_model("/device:CPU:0", initial_weights)
    print(f"Keras training from the same initial weights, variables on {weights_device}")
    print("  the device draws its own random numbers: its random initializers differ from "
          "the CPU's")
    print(f"  losses on KVU: {[round(l, 6) for l in kvu_losses]}")
    print(f"  losses on CPU: {[round(l, 6) for l in cpu_losses]}")
    print(f"  equal to the CPU: {losses_agree(kvu_losses, cpu_losses)}")


def losses_agree(first, second):
    """Float32 training in another summation order: equal to a few units in the last place."""
    return bool(np.allclose(first, second, rtol=1e-4, atol=1e-6))


def build_model():
    return tf.keras.Sequential([
        tf.keras.Input(shape=(4,)),
        tf.keras.layers.Dense(8, activation="relu"),
        tf.keras.layers.Dense(1, activation="sigmoid"),
    ])


def train_small_model(device, initial_weights):
    """Three epochs of a two-layer classifier from `initial_weights`; ops without a KVU kernel
    run on the CPU."""
    tf.keras.utils.set_random_seed(0)
    x = np.random.RandomState(0).rand(64, 4).astype("float32")
    y = (x.sum(axis=1, keepdims=True) > 2.0).astype("float32")
    with tf.device(device):
        model = build_model()
        model.set_weights(initial_weights)
        model.compile(optimizer=tf.keras.optimizers.SGD(0.1), loss="binary_crossentropy")
        history = model.fit(x, y, epochs=3, batch_size=16, verbose=0)
    return history.history["loss"], model.weights[0].device


if __name__ == "__main__":
    main()
