#!/usr/bin/python3
"""Package download through the download client against the curl tool (a benchmark,
not a test).

Usage:
    /usr/bin/python3 bench/download_client/bench_download.py BUILD_DIR [ROUNDS] [SIZE_MIB]

Both download the same package (SIZE_MIB, 512 by default, of random bytes) from the
same download test server (tests/support/download_server) on loopback, over a fresh
TLS connection, into a file on the same disk: bench_download_fetch writes each chunk
that QVCurlInstallerHTTP hands its sink, as the staging store does; the curl tool
writes with -o. Runs alternate so that drift hits both alike. Measured per run:
  wall    the whole process, start to exit (fork, TLS set-up, transfer, close)
  server  from the request's arrival to the last byte written, by the server
  rss     the process's peak resident memory (getrusage of the child)
  cpu     the process's user and system time: what the download costs the machine,
          which stays comparable when the server, not the client, sets the pace
Then the client's peak resident memory for a 16 MiB package, for comparison: the
body is never held in memory, so the two peaks should differ by little.
"""

import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "..", "tests", "support", "download_server", "download_server.py")
HOST = "updates.qv-talvern.example"
URL = "https://" + HOST + "/pluginadmin/api/updates/download.php"


class Server:
    def __init__(self, folder, certs, package):
        self.config = os.path.join(folder, "config.json")
        self.record = os.path.join(folder, "record.jsonl")
        self.write_config(package)
        self.process = subprocess.Popen(
            ["/usr/bin/python3", SERVER, "--certs", certs, "--config", self.config, "--record", self.record],
            stdout=subprocess.PIPE, text=True)
        self.port = int(self.expect("listening").split()[1])
        self.requests = 0

    def write_config(self, package):
        with open(self.config + ".new", "w") as f:
            json.dump({"paths": {"/pluginadmin/api/updates/download.php": [{"body_file": package}]}}, f)
        os.rename(self.config + ".new", self.config)

    def expect(self, word):
        while True:
            line = self.process.stdout.readline()
            if not line:
                raise RuntimeError("download server ended")
            if line.startswith(word):
                return line

    def serve(self, package):
        self.write_config(package)
        self.process.send_signal(1)  # SIGHUP
        self.expect("reloaded")

    def last_request(self):
        self.requests += 1
        while True:
            line = self.expect("request")
            if int(line.split()[1]) >= self.requests:
                break
        with open(self.record) as f:
            rows = [json.loads(l) for l in f if l.strip()]
        return [r for r in rows if r["event"] == "request"][-1]

    def stop(self):
        self.process.terminate()
        self.process.wait()


def run(argv, output, expected_size):
    began = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - began
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0 or os.path.getsize(output) != expected_size:
        raise RuntimeError("%s failed (%d)" % (argv[0], child.returncode))
    os.unlink(output)
    return wall, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime  # s, MiB, s


def make_package(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(os.urandom(1024 * 1024))


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    mib = int(sys.argv[3]) if len(sys.argv) > 3 else 512
    fetch = os.path.join(build, "bench", "bench_download_fetch")
    with tempfile.TemporaryDirectory(prefix="qv-bench-download-") as folder:
        certs = os.path.join(folder, "certs")
        os.mkdir(certs)
        subprocess.run([os.path.join(build, "bin", "qv-test-https-server"), "--make-certs", certs], check=True,
                       stdout=subprocess.DEVNULL)
        ca = os.path.join(certs, "ca.pem")
        big = os.path.join(folder, "big.pkg")
        small = os.path.join(folder, "small.pkg")
        make_package(big, mib)
        make_package(small, 16)
        output = os.path.join(folder, "out.pkg")
        server = Server(folder, certs, big)
        try:
            connect = "127.0.0.1:%d" % server.port
            client_argv = [fetch, connect, ca, output]
            curl_argv = ["curl", "-sS", "--http1.1", "--cacert", ca, "--connect-to", "::" + connect, "-o", output, URL]
            size = mib * 1024 * 1024
            results = {"client": [], "curl": []}
            for i in range(rounds):
                order = [("client", client_argv), ("curl", curl_argv)]
                if i % 2:
                    order.reverse()
                for name, argv in order:
                    wall, rss, cpu = run(argv, output, size)
                    record = server.last_request()
                    results[name].append((wall, record["finished"] - record["received"], rss, cpu))
            server.serve(small)
            small_rss = [run(client_argv, output, 16 * 1024 * 1024)[1] for _ in range(3)]
            for _ in range(3):
                server.last_request()
        finally:
            server.stop()

    def median(name, index):
        return statistics.median(r[index] for r in results[name])

    print("package %d MiB, %d rounds, medians (min-max)" % (mib, rounds))
    for name in ("client", "curl"):
        walls = [r[0] for r in results[name]]
        print("  %-6s wall %.3f s (%.3f-%.3f)  server %.3f s  %.0f MiB/s  cpu %.3f s  peak rss %.1f MiB" % (
            name, median(name, 0), min(walls), max(walls), median(name, 1), mib / median(name, 0),
            median(name, 3), max(r[2] for r in results[name])))
    print("  client/curl: wall %.2f, server %.2f, cpu %.2f" % (
        median("client", 0) / median("curl", 0), median("client", 1) / median("curl", 1),
        median("client", 3) / median("curl", 3)))
    big_rss = max(r[2] for r in results["client"])
    print("  client peak rss: %d MiB package %.1f MiB, 16 MiB package %.1f MiB, difference %.1f MiB" % (
        mib, big_rss, max(small_rss), big_rss - max(small_rss)))


if __name__ == "__main__":
    main()
