"""Waiting on a condition instead of sleeping for a guessed time."""
import time


def wait_until(predicate, timeout=10.0, what="condition", interval=0.05):
    """Calls `predicate` until it returns a true value, which is returned; fails after `timeout`
    seconds naming `what` (a text or a function giving one)."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + (what() if callable(what) else what))
        time.sleep(interval)
