"""Reading a live source in a test: up to n samples, bounded in time."""
import time

import numpy as np


def read_samples(src, n, timeout=20.0, poll=1.0):
    """Up to n samples of ``src``, fewer when it ends or ``timeout`` seconds pass."""
    parts, total, deadline = [], 0, time.monotonic() + timeout
    while total < n and time.monotonic() < deadline:
        block = src.read(n - total, timeout=poll)
        if len(block) == 0 and src.ended:
            break
        parts.append(block.copy())
        total += len(block)
    return np.concatenate(parts) if parts else np.empty(0, np.complex64)
