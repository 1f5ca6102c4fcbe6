"""Checks the product package that the build made, from its bytes: the stand-in
pkgutil accepts its signature with the build's PKI; its PackageInfo names the
identifier, version and install location; its payload lays exactly the expected
entries with their modes and owners and the build's bytes; the assets beside its
scripts carry the digests built into the engine; each script runs the engine of
its own folder with its stage and that folder."""

import argparse
import gzip
import hashlib
import json
import os
import plistlib
import re
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

IDENTIFIER = "com.qvtalvern.installers.prod.native-components"
BASE = "Library/Application Support/QV TALVERN/Installers/PROD"
ASSETS = BASE + "/Native/Assets"
APP = "Applications/QV TALVERN.app"
LAUNCHER_EXE = APP + "/Contents/MacOS/QV TALVERN Launcher"
HELPER = "/Library/Application Support/QV TALVERN/PluginHelper/PROD/qv-talvern-plugin-helper"
LEAF = "Developer ID Installer: Corvin de Lumas Talvern Ostrel (Q7TZ3KX2WM)"

failures = []


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message, file=sys.stderr)


def sha(data):
    return hashlib.sha256(data).hexdigest()


def read(path):
    with open(path, "rb") as f:
        return f.read()


def cpio(data):
    """The entries of a gzip'd odc cpio archive: {name: (mode, uid, gid, bytes)}."""
    data = gzip.decompress(data)
    entries, at = {}, 0
    while True:
        header = data[at:at + 76]
        if header[:6] != b"070707":
            raise ValueError("not an odc cpio header at %d" % at)
        mode, uid, gid = (int(header[o:o + 6], 8) for o in (18, 24, 30))
        namesize, filesize = int(header[59:65], 8), int(header[65:76], 8)
        name = data[at + 76:at + 76 + namesize - 1].decode()
        at += 76 + namesize
        if name == "TRAILER!!!":
            return entries
        if name in entries:
            raise ValueError("entry twice: " + name)
        entries[name[2:] if name.startswith("./") else name] = (mode, uid, gid, data[at:at + filesize])
        at += filesize


def folders(path):
    parts = path.split("/")
    return {"/".join(parts[:i]) for i in range(1, len(parts) + 1)}


def main():
    p = argparse.ArgumentParser()
    for name in ("package", "build", "pkgutil", "codesign", "plugin-files"):
        p.add_argument("--" + name, required=True)
    a = p.parse_args()
    work = tempfile.mkdtemp(prefix="qv-product-pkg-")
    try:
        run(a, work)
    finally:
        shutil.rmtree(work)
    if failures:
        sys.exit("%d check(s) failed" % len(failures))
    print("product package: all checks passed")


def run(a, work):
    # The signature, by the stand-in pkgutil trusting the build's PKI.
    sysroot = os.path.join(work, "sysroot")
    os.makedirs(sysroot + "/usr/sbin")
    shutil.copy(a.pkgutil, sysroot + "/usr/sbin/pkgutil")
    shutil.copytree(os.path.join(a.build, "codesign", "sysroot", "etc"), sysroot + "/etc")
    r = subprocess.run([sysroot + "/usr/sbin/pkgutil", "--check-signature", a.package],
                       capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "pkgutil --check-signature: %r" % r)
    check("Status: signed by a developer certificate issued by Apple for distribution" in r.stdout,
          "signature status: %r" % r.stdout)
    check(re.search(r"^\s*1\. " + re.escape(LEAF) + "$", r.stdout, re.M) is not None, "leaf: %r" % r.stdout)

    # The archive's files.
    x = os.path.join(work, "x")
    os.makedirs(x)
    r = subprocess.run(["/usr/bin/bsdtar", "-xf", a.package, "-C", x], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0, "bsdtar: %r" % r)
    component = os.path.join(x, "qv-talvern.pkg")
    info = ET.fromstring(read(component + "/PackageInfo"))
    check(info.get("identifier") == IDENTIFIER, "identifier %r" % info.get("identifier"))
    check(info.get("version") == "1.2.0", "version %r" % info.get("version"))
    check(info.get("install-location") == "/", "install-location %r" % info.get("install-location"))
    check([s.tag for s in info.find("scripts")] == ["preinstall", "postinstall"], "scripts in PackageInfo")

    payload = cpio(read(component + "/Payload"))
    scripts = cpio(read(component + "/Scripts"))
    listing = json.loads(read(os.path.join(a.build, "payload", "packaged_files.json")))
    uxp = {"uxp/" + r: read(os.path.join(a.plugin_files, r)) for r in listing}
    check(len(uxp) == 34, "%d plug-in files" % len(uxp))

    engine = read(os.path.join(a.build, "signed", "engine"))
    helper = read(os.path.join(a.build, "payload", "qv-talvern-plugin-helper"))
    ccx = read(os.path.join(a.build, "payload", "plugin.ccx"))
    app = os.path.join(a.build, "launcher", "QV TALVERN.app")

    # The payload: exactly these files and folders, root-owned, with these modes.
    files = {BASE + "/macos/plugin.ccx": (0o644, ccx),
             ASSETS + "/engine": (0o755, engine), ASSETS + "/helper": (0o755, helper),
             ASSETS + "/plugin.ccx": (0o644, ccx),
             APP + "/Contents/Info.plist": (0o644, read(app + "/Contents/Info.plist")),
             LAUNCHER_EXE: (0o755, read(app + "/Contents/MacOS/QV TALVERN Launcher"))}
    files.update({ASSETS + "/" + k: (0o644, v) for k, v in uxp.items()})
    dirs = folders(BASE + "/macos") | folders(ASSETS) | folders(APP + "/Contents/MacOS")
    for k in uxp:
        dirs |= {ASSETS + "/" + d for d in folders(os.path.dirname(k))}
    expected = set(files) | dirs | {ASSETS + "/plan.json", BASE + "/macos/component-contract.json", "."}
    check(set(payload) == expected, "payload entries: extra %r, missing %r"
          % (sorted(set(payload) - expected), sorted(expected - set(payload))))
    for name, (mode, uid, gid, data) in payload.items():
        check((uid, gid) == (0, 0), "%s owned by %d:%d" % (name, uid, gid))
        if name in dirs or name == ".":
            check(mode == 0o40755, "%s mode %o" % (name, mode))
        elif name in files:
            check(mode == 0o100000 | files[name][0], "%s mode %o" % (name, mode))
            check(data == files[name][1], "%s: bytes differ from the build's" % name)
        else:
            check(mode == 0o100644, "%s mode %o" % (name, mode))

    # The assets beside the scripts.
    names = {"preinstall", "postinstall", "engine", "helper", "plugin.ccx", "plan.json", "agent.plist",
             "component-contract.json", "launcher-sha256", "."} | set(uxp)
    for k in uxp:
        names |= folders(os.path.dirname(k))
    check(set(scripts) == names, "scripts entries: extra %r, missing %r"
          % (sorted(set(scripts) - names), sorted(names - set(scripts))))
    for name in ("engine", "helper", "plugin.ccx"):
        check(scripts.get(name, (0, 0, 0, b""))[3] == payload.get(ASSETS + "/" + name, (0, 0, 0, None))[3],
              name + ": the assets and the installed copy differ")
    for name, data in uxp.items():
        check(scripts.get(name, (0, 0, 0, None))[3] == data, name + " beside the scripts")

    # The digests built into the engine are those the plan and the contract carry.
    header = read(os.path.join(a.build, "engine", "generated", "engine_digests.h")).decode()
    built = dict(re.findall(r'#define (QV_\w+_SHA256) "([0-9a-f]{64})"', header))
    check(built.get("QV_HELPER_SHA256") == sha(helper), "the engine's helper digest is not the helper's")
    check(built.get("QV_CCX_SHA256") == sha(ccx), "the engine's plug-in digest is not plugin.ccx's")
    plan = json.loads(scripts["plan.json"][3])
    check(scripts["plan.json"][3] == payload[ASSETS + "/plan.json"][3], "plan.json: assets and installed copy differ")
    check(plan.get("helper_sha256") == built.get("QV_HELPER_SHA256"), "plan helper_sha256 %r" % plan.get("helper_sha256"))
    check(plan.get("ccx_sha256") == built.get("QV_CCX_SHA256"), "plan ccx_sha256 %r" % plan.get("ccx_sha256"))
    check(plan.get("packaged_files") == {k[4:]: sha(v) for k, v in uxp.items()}, "plan packaged_files")
    for key, value in (("schema", 1), ("installer_version", "1.2.0"), ("plugin_version", "1.0.96"),
                       ("helper_version", "1.1.97"), ("profile", "PROD"), ("port", 48731), ("protocol", 2),
                       ("plugin_id", "Test-9wq2kd")):
        check(plan.get(key) == value, "plan %s = %r" % (key, plan.get(key)))
    contract = json.loads(scripts["component-contract.json"][3])
    check(scripts["component-contract.json"][3] == payload[BASE + "/macos/component-contract.json"][3],
          "component-contract.json: assets and installed copy differ")
    check(contract == {"plugin_id": "Test-9wq2kd", "profile": "PROD", "platform": "macos",
                       "installer_version": "1.2.0", "helper_version": "1.1.97", "plugin_version": "1.0.96",
                       "helper_sha256": sha(helper), "ccx_sha256": sha(ccx)}, "contract %r" % contract)
    agent = plistlib.loads(scripts["agent.plist"][3])
    check(agent == {"Label": "com.qvtalvern.plugin.helper", "ProgramArguments": [HELPER],
                    "LimitLoadToSessionType": "Aqua", "KeepAlive": False, "RunAtLoad": True,
                    "ProcessType": "Interactive"}, "agent.plist %r" % agent)
    check(scripts["launcher-sha256"][3].decode().strip() == sha(payload[LAUNCHER_EXE][3]),
          "launcher-sha256 names another launcher")
    script_dirs = {"."}
    for k in uxp:
        script_dirs |= folders(os.path.dirname(k))
    for name, (mode, uid, gid, _) in scripts.items():
        check((uid, gid) == (0, 0), "scripts %s owned by %d:%d" % (name, uid, gid))
        want = (0o40755 if name in script_dirs else
                0o100755 if name in ("preinstall", "postinstall", "engine", "helper") else 0o100644)
        check(mode == want, "scripts %s mode %o, want %o" % (name, mode, want))

    # The programs as packaged: signed, valid by the build's anchor, with their identities.
    for name, data, identifier in (("engine", scripts["engine"][3], "com.qvtalvern.installers.native.stage"),
                                   ("helper", scripts["helper"][3], "com.qvtalvern.plugin.helper"),
                                   ("launcher", payload[LAUNCHER_EXE][3], "com.qvtalvern.installers.launcher")):
        path = os.path.join(work, "signed-" + name)
        with open(path, "wb") as f:
            f.write(data)
        r = subprocess.run([a.codesign, "verify", "--sysroot", os.path.join(a.build, "codesign", "sysroot"), path],
                           capture_output=True, text=True, timeout=60)
        check(r.returncode == 0, "%s signature: %r" % (name, r))
        r = subprocess.run([a.codesign, "display", path], capture_output=True, text=True, timeout=60)
        check("Identifier=%s\n" % identifier in r.stdout and "TeamIdentifier=Q7TZ3KX2WM\n" in r.stdout,
              "%s identity: %r" % (name, r.stdout))

    # Each script, run by its absolute path from another folder, execs the engine of
    # its own folder with its stage and that folder (here a stand-in that records them).
    folder = os.path.join(work, "Scripts folder")
    os.makedirs(folder)
    record = os.path.join(work, "arguments")
    with open(folder + "/engine", "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$0" "$@" > "%s"\necho $$ >> "%s"\n' % (record, record))
    os.chmod(folder + "/engine", 0o755)
    for stage in ("preinstall", "postinstall"):
        script = os.path.join(folder, stage)
        with open(script, "wb") as f:
            f.write(scripts[stage][3])
        os.chmod(script, 0o755)
        p = subprocess.Popen([script, a.package, "/", "/", "/"], cwd="/", env={"PATH": "/usr/bin:/bin"},
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        output = p.communicate(timeout=30)[0]
        check(p.returncode == 0, "%s: status %d, %r" % (stage, p.returncode, output))
        lines = read(record).decode().split("\n")
        check(lines[:3] == [folder + "/engine", "--" + stage, folder], "%s ran the engine with %r" % (stage, lines))
        check(lines[3:4] == [str(p.pid)], "%s did not exec the engine (pid %r, script %d)" % (stage, lines[3:4], p.pid))
        os.unlink(record)


if __name__ == "__main__":
    main()
