"""Reference pieces the tests compare native results against: the 32-bit
Mersenne Twister and the bounded draw the native code takes from it,
reproduced through Python's own generator state."""

import random


def mt19937(seed):
    state = [seed & 0xFFFFFFFF]
    for i in range(1, 624):
        prev = state[-1]
        state.append((1812433253 * (prev ^ (prev >> 30)) + i) & 0xFFFFFFFF)
    gen = random.Random()
    gen.setstate((3, tuple(state + [624]), None))
    return gen


def draw(gen, r):
    """A value in [0, r): masked 32-bit draws, rejected until one falls below r."""
    if r <= 1:
        return 0
    mask = (1 << (r - 1).bit_length()) - 1
    while True:
        v = gen.getrandbits(32) & mask
        if v < r:
            return v
