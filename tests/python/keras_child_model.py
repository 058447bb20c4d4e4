"""The small Keras model that several tests train in a child process, given as child code."""

# Leaves `x`, `y` (64 rows of 5 features, a 0/1 target) and `model`, compiled with SGD(0.1) and
# binary cross-entropy and started from fixed weights. Soft placement off: the model's and the
# optimizer's int64 counters live on the CPU, the layers' weights on KVU. Needs `np` and `tf`.
SMALL_DENSE_MODEL = """
x = np.random.RandomState(3).uniform(-1, 1, size=(64, 5)).astype(np.float32)
y = (x.sum(axis=1, keepdims=True) > 0).astype(np.float32)
with tf.device("/device:CPU:0"):
    model = tf.keras.Sequential()
with tf.device("/device:KVU:0"):
    model.add(tf.keras.Input((5,)))
    model.add(tf.keras.layers.Dense(8, activation="relu"))
    model.add(tf.keras.layers.Dense(1, activation="sigmoid"))
    init = np.random.RandomState(11)
    model.set_weights([init.uniform(-0.5, 0.5, size=w.shape).astype(np.float32)
                       for w in model.get_weights()])
with tf.device("/device:CPU:0"):
    optimizer = tf.keras.optimizers.SGD(0.1)
    optimizer.iterations  # made here, on the CPU
    model.compile(optimizer=optimizer, loss="binary_crossentropy")
"""
