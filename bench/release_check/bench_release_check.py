#!/usr/bin/python3
"""Release-check round trip through the built helper against the same POST made by
the curl command-line tool (a benchmark, not a test).

Usage (as root; Debian's python):
    /usr/bin/python3 bench/release_check/bench_release_check.py HELPER [ROUNDS] [--test-ca-only]

Both sides talk to the same test HTTPS server (qv-test-https-server on
127.0.0.1:443 answering with tests/support/replies/current_release.json), in the
same private network and mount namespaces that the process-level tests use: the
vendor host points at 127.0.0.1 and the system CA bundle, which both read, also
trusts the test CA (with --test-ca-only it holds the test CA alone). The curl tool
parses the bundle (some 140 system roots) in every run; the helper once per
process. Every exchange is a fresh TCP connection and TLS handshake on both
sides, as the helper never reuses a connection.

Measured, interleaved so that drift hits both alike:
  helper   CHECK_RELEASE_SET frame sent on an authenticated connection until the
           reply frame has been read (WebSocket, envelope, two keychain reads, the
           device digest, body, transport, reply checks)
  curl     curl's own time_total for the same POST (same headers and body):
           name lookup, connect, TLS, request, response; its process start-up is
           not counted
  refused  the same frame with a payload refused after the context read, the device
           digest and the body check: the helper's share without the exchange
  overhead helper median minus curl median
  ratio    helper over curl, of the medians and of the minima: the figures to
           compare between machines, since both sides share the machine, its load
           and the server (the minima vary least between runs)
The machine (cores, CPU model, kernel, load) is printed with the figures.
"""

import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
import anchors  # noqa: E402
import harness  # noqa: E402
import test_release_check as rc  # noqa: E402
from localauth import Credential, Panel  # noqa: E402

# After HELLO, BEGIN_LOCAL_AUTH and AUTH_PROOF, and below the 64-frame limit.
CHECKS_PER_CONNECTION = 58
BAD_PAYLOAD = {"plugin_version": "01.0.96", "photoshop_version": "26.1.0"}


def summary(name, samples):
    s = sorted(samples)
    q = lambda p: s[min(len(s) - 1, int(p * len(s)))]
    return "%-8s n=%-5d median %8.3f ms   p90 %8.3f ms   min %8.3f ms" % (
        name, len(s), statistics.median(s) * 1e3, q(0.90) * 1e3, s[0] * 1e3)


def curl_argv(system, request_id, body):
    return ["/usr/bin/curl", "--silent", "--show-error", "--http1.1", "--no-keepalive",
            "--proto", "=https", "--noproxy", "*", "--output", "/dev/null",
            "--write-out", "%{http_code} %{time_total}",
            "--request", "POST",
            "--header", "Content-Type: application/json",
            "--header", "Accept: application/json",
            "--header", "Accept-Encoding: identity",
            "--header", "X-Request-ID: " + request_id,
            "--header", "Authorization: Bearer " + rc.CREDENTIAL,
            "--header", "Expect:", "--header", "User-Agent:",
            "--data-binary", body,
            "https://%s%s" % (harness.VENDOR_HOST, harness.VENDOR_PATH)]


def main():
    harness.enter_private_network(private_mounts=True)
    if len(sys.argv) < 2:
        print(__doc__)
        sys.exit(2)
    args = [a for a in sys.argv[2:] if not a.startswith("--")]
    rounds = int(args[0]) if args else 300
    ctx = harness.Context(sys.argv[1])
    system = harness.VendorSystem(ctx, system_roots="--test-ca-only" not in sys.argv)
    helper_samples, curl_samples, refused_samples = [], [], []
    try:
        body = None
        credential = Credential()
        with system.serve("--body-file", rc.reply_file("current_release.json")), \
                rc.start_helper(ctx, credential):
            panel = None
            left = 0
            for i in range(rounds):
                if left == 0:
                    if panel is not None:
                        panel.end()
                    panel = rc.authenticated(credential)
                    left = CHECKS_PER_CONNECTION
                refused = i % 2 == 1 and left > 1
                for payload, samples in [(rc.PAYLOAD, helper_samples)] + (
                        [(BAD_PAYLOAD, refused_samples)] if refused else []):
                    frame = harness.client_frame(harness.compact({
                        "protocol_version": 2, "request_id": harness.new_request_id(),
                        "session_id": panel.session_id, "sequence": panel.sequence,
                        "command": "CHECK_RELEASE_SET", "payload": payload}))
                    t0 = time.perf_counter()
                    panel.send(frame)
                    reply = panel.recv_json()
                    t1 = time.perf_counter()
                    panel.sequence += 1
                    left -= 1
                    harness.check((reply.get("ok") is True) == (payload is rc.PAYLOAD),
                                  "helper reply %r" % reply)
                    samples.append(t1 - t0)

                if body is None:
                    body = request_body(system)
                done = subprocess.run(curl_argv(system, harness.new_request_id(), body),
                                      capture_output=True, text=True, timeout=30)
                status, total = done.stdout.split()
                harness.check(done.returncode == 0 and status == "200",
                              "curl: %r %r" % (done.stdout, done.stderr))
                curl_samples.append(float(total))
            panel.end()
    finally:
        system.cleanup()
        ctx.cleanup()
    print(anchors.machine())
    print("CA bundle: %s, %d rounds" % (
        "test CA alone" if "--test-ca-only" in sys.argv else "system roots + test CA", rounds))
    print(summary("helper", helper_samples))
    print(summary("curl", curl_samples))
    print(summary("refused", refused_samples))
    print("overhead median %.3f ms" % (
        (statistics.median(helper_samples) - statistics.median(curl_samples)) * 1e3))
    print("ratio helper/curl median x%.2f min x%.2f   refused/curl median x%.3f min x%.3f" % (
        anchors.ratio(helper_samples, curl_samples), min(helper_samples) / min(curl_samples),
        anchors.ratio(refused_samples, curl_samples), min(refused_samples) / min(curl_samples)))


def request_body(system):
    """The body the helper sends (same members and values; the test server reads
    it and answers the same either way)."""
    return json.dumps(
            {"installation_id": rc.INSTALLATION_ID, "device_hash": system.digest,
             "device_hash_version": 1, "operating_system": "macos",
             "photoshop_version": rc.PAYLOAD["photoshop_version"],
             "release_set_contract_version": 1,
             "current_plugin_version": rc.PAYLOAD["plugin_version"],
             "current_release_channel": "stable", "helper_version": "1.1.92",
             "helper_protocol_version": 2, "current_release_set_id": None},
            separators=(",", ":"), sort_keys=True)


if __name__ == "__main__":
    main()
