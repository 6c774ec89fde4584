"""Waiting for a condition, for the Python drivers of the web page (tests and benchmarks)."""
import time


def wait_for(what, condition, timeout=20, step=0.1):
    """The condition's first true value, tried every `step` seconds. Exceptions count as not yet
    (the page may be between two states); past `timeout` seconds, an AssertionError names `what`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        try:
            value = condition()
            if value:
                return value
        except Exception:
            pass
        time.sleep(step)
    raise AssertionError("timed out waiting for: " + what)
