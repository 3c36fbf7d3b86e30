"""Camera-info lookup cost against a local HTTPS service (self-signed certificate, made here).

Per lookup: fetch_device_profile_json (libcurl, new TLS connection each call, as the kit makes
it), compared with the same GET through Python's urllib (also a new connection each call);
then NoluCameraInfo.from_dict of the reply (calibration parse). Calls alternate between the
two clients so load from other processes hits both alike.

    PYTHONPATH=.dev/site python3 bench/camera_lookup.py [--iters 200]
"""

from __future__ import annotations

import argparse
import os
import ssl
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "python"))
from cameras.service import CameraInfoService, reply_for  # noqa: E402

from nolu_camera_sdk.cameras import vendor_lookup  # noqa: E402
from nolu_camera_sdk.cameras.device_profile import NoluCameraInfo  # noqa: E402


def median_us(samples):
    return statistics.median(samples) / 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--iters", type=int, default=200)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        cert, key = os.path.join(d, "cert.pem"), os.path.join(d, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                        "-keyout", key, "-out", cert], check=True, capture_output=True)
        service = CameraInfoService(cert, key)
        service.replies["SN"] = reply_for("SN")
        url = f"{service.base}/api/public/camera-info?serial_number="
        vendor_lookup._DEVICE_PROFILE_URL = url
        vendor_lookup.CA_FILE = cert
        ctx = ssl.create_default_context(cafile=cert)
        kit, plain, parse = [], [], []
        for _ in range(args.iters):
            t = time.perf_counter_ns()
            reply = vendor_lookup.fetch_device_profile_json("SN")
            kit.append(time.perf_counter_ns() - t)
            t = time.perf_counter_ns()
            urllib.request.urlopen(url + "SN", context=ctx).read()
            plain.append(time.perf_counter_ns() - t)
            t = time.perf_counter_ns()
            NoluCameraInfo.from_dict(reply, os_id="/dev/video0")
            parse.append(time.perf_counter_ns() - t)
        service.server.shutdown()
    print(f"lookups: {args.iters}")
    print(f"fetch_device_profile_json median {median_us(kit):8.0f} us")
    print(f"urllib GET (same service)  median {median_us(plain):8.0f} us")
    print(f"NoluCameraInfo.from_dict   median {median_us(parse):8.0f} us")


if __name__ == "__main__":
    main()
