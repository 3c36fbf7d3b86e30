"""Daemon threads blocked in the package's waits must not crash the
interpreter when it exits under them."""

import textwrap

from exit_check import assert_clean_exits

SCRIPT = textwrap.dedent(
    """
    import threading, time
    from nolu_camera_sdk import _runtime
    from nolu_camera_sdk.engines import EventFuture
    q, ev, fut = _runtime.Queue(), _runtime.Event(), EventFuture()
    for target in (q.get, ev.wait, fut.result):
        for _ in range(2):
            threading.Thread(target=target, daemon=True).start()
    time.sleep(0.05)
    print("exiting", flush=True)
    """
)


def test_exit_with_daemon_threads_waiting():
    assert_clean_exits(SCRIPT, runs=5)
