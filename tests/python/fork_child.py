"""For tests that fork inside a test's own child process (tests/python/limited_child.py): waiting for
the forked child with a time limit, so that a child that hangs is reported (and killed) rather than
left behind when the test's child is stopped."""

WAIT_CHILD = r'''
import os as _os, signal as _signal, time as _time

def wait_child(pid, timeout=30.0):
    """The forked child's exit code (negative: the signal that ended it), or "hung" when it has not
    ended within `timeout` seconds (it is killed then)."""
    deadline = _time.monotonic() + timeout
    while _time.monotonic() < deadline:
        done, status = _os.waitpid(pid, _os.WNOHANG)
        if done:
            return _os.waitstatus_to_exitcode(status)
        _time.sleep(0.02)
    _os.kill(pid, _signal.SIGKILL)
    _os.waitpid(pid, 0)
    return "hung"
'''
