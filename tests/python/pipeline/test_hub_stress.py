"""Many application threads against a running worker: no deadlock, no crash."""

import random
import threading
import time

import fakes
from pipeline_fakes import scripted


def test_concurrent_callers(make_pipeline):
    src = scripted(frames=10_000, loop=True)
    method = fakes.ManualMethod(auto_complete=True)
    p = make_pipeline(src, inference=method, enable_rectified=True, enable_raw=True)
    p.start()
    slugs = [f.SLUG for f in p._filters]
    errors = []
    counts = [0] * 6
    stop_at = time.monotonic() + 2.0

    def caller(i):
        rng = random.Random(i)
        try:
            while time.monotonic() < stop_at:
                op = rng.randrange(8)
                if op == 0:
                    p.set_pipeline_control("output_drop_policy", rng.choice(["drop_oldest", "drop_oldest", "block"]))
                elif op == 1:
                    p.set_filter_control(rng.choice(slugs), "enabled", rng.random() < 0.5)
                elif op == 2:
                    p.set_inference_control("gain", rng.uniform(0.5, 2.0))
                elif op == 3:
                    p.set_stream_enabled(rng.choice(["raw", "rectified", "disparity", "depth", "cloud"]),
                                         rng.random() < 0.6, cascade=True)
                elif op == 4:
                    p.metrics
                elif op == 5:
                    assert len(p.list_filters()) == len(slugs)
                elif op == 6:
                    assert len(p.streams_enabled) == 5
                else:
                    p.get(timeout=0.01)
                counts[i] += 1
        except Exception as e:  # noqa: BLE001 - any error fails the test below
            errors.append(e)

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10.0)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert all(c > 10 for c in counts)
    p.set_pipeline_control("output_drop_policy", "drop_oldest")
    assert p.is_running
    t0 = time.monotonic()
    p.stop()
    assert time.monotonic() - t0 < 6.0 and not p.is_running
