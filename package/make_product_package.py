#!/usr/bin/python3
"""Makes the signed product package from the build's own outputs.

The component's Scripts archive holds the two scripts and the assets folder they
run the engine on (the folder of the scripts themselves):
  preinstall, postinstall   exec <assets>/engine --preinstall|--postinstall <assets>
  plan.json                 the installation plan the engine accepts
  engine, helper            the signed engine and helper (0755)
  plugin.ccx, uxp/...       the plug-in archive and its packaged files
  agent.plist               the helper's launch agent definition
  component-contract.json   the contract the package lays in macos/
  launcher-sha256           the digest of the signed launcher executable
The payload, laid at "/", holds macos/plugin.ccx and macos/component-contract.json
and the installed copy of the assets (Native/Assets: engine, plan.json, helper,
plugin.ccx and uxp/) under the product's base folder, and the launcher bundle
/Applications/QV TALVERN.app.

usage: make_product_package.py --pkgbuild TOOL --pki FOLDER --engine FILE
         --helper FILE --ccx FILE --listing FILE --plugin-files FOLDER
         --launcher-dir FOLDER --work FOLDER OUTPUT
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys

IDENTIFIER = "com.qvtalvern.installers.prod.native-components"
VERSION = "1.2.0"
TITLE = "QV TALVERN"
BASE = "Library/Application Support/QV TALVERN/Installers/PROD"
HELPER = "/Library/Application Support/QV TALVERN/PluginHelper/PROD/qv-talvern-plugin-helper"
HELPER_LABEL = "com.qvtalvern.plugin.helper"
APP = "Applications/QV TALVERN.app"
LAUNCHER_EXE = "QV TALVERN Launcher"
ROOT = "0:0"

PLAN = {"schema": 1, "installer_version": VERSION, "plugin_version": "1.0.96", "helper_version": "1.1.97",
        "profile": "PROD", "port": 48731, "protocol": 2, "plugin_id": "Test-9wq2kd",
        "photoshop_min": "25.0"}

AGENT = """<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
\t<key>Label</key>
\t<string>%s</string>
\t<key>ProgramArguments</key>
\t<array>
\t\t<string>%s</string>
\t</array>
\t<key>LimitLoadToSessionType</key>
\t<string>Aqua</string>
\t<key>KeepAlive</key>
\t<false/>
\t<key>RunAtLoad</key>
\t<true/>
\t<key>ProcessType</key>
\t<string>Interactive</string>
</dict>
</plist>
""" % (HELPER_LABEL, HELPER.replace("&", "&amp;"))

# The folder of the script is the assets folder: the system's installer runs each
# script by its absolute path from the package's extracted Scripts folder.
SCRIPT = """#!/bin/sh
assets=$(cd "$(/usr/bin/dirname "$0")" && /bin/pwd -P) || exit 1
exec "$assets/engine" --%s "$assets"
"""


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def folders(path):
    """Every folder from the first component down to `path` itself."""
    parts = path.split("/")
    return ["/".join(parts[:i]) for i in range(1, len(parts) + 1)]


def file_spec(dest, source, mode):
    """qv-pkgbuild's DEST=SOURCE:MODE:UID:GID; a name it would split is refused."""
    if "=" in dest or ":" in source:
        sys.exit("make_product_package: cannot name %r from %r" % (dest, source))
    return "%s=%s:%o:%s" % (dest, source, mode, ROOT)


def main():
    p = argparse.ArgumentParser()
    for name in ("pkgbuild", "pki", "engine", "helper", "ccx", "listing", "plugin-files", "launcher-dir", "work"):
        p.add_argument("--" + name, required=True)
    p.add_argument("output")
    a = p.parse_args()

    with open(a.listing) as f:
        listing = json.load(f)
    launcher_sha = open(os.path.join(a.launcher_dir, "launcher-sha256")).read().strip()
    app_source = os.path.join(a.launcher_dir, "QV TALVERN.app")
    if sha256(os.path.join(app_source, "Contents", "MacOS", LAUNCHER_EXE)) != launcher_sha:
        sys.exit("make_product_package: the launcher bundle does not match its launcher-sha256")
    for relative, digest in listing.items():
        if sha256(os.path.join(a.plugin_files, relative)) != digest:
            sys.exit("make_product_package: %s does not match the packaged files listing" % relative)

    plan = dict(PLAN, helper_sha256=sha256(a.helper), ccx_sha256=sha256(a.ccx), packaged_files=listing)
    contract = {key: plan[key] for key in ("plugin_id", "profile", "installer_version", "helper_version",
                                            "plugin_version", "helper_sha256", "ccx_sha256")}
    contract["platform"] = "macos"

    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    generated = {
        "plan.json": json.dumps(plan, sort_keys=True, separators=(",", ":")) + "\n",
        "component-contract.json": json.dumps(contract, sort_keys=True, separators=(",", ":")) + "\n",
        "agent.plist": AGENT,
        "launcher-sha256": launcher_sha + "\n",
        "preinstall": SCRIPT % "preinstall",
        "postinstall": SCRIPT % "postinstall",
    }
    for name, text in generated.items():
        write(os.path.join(a.work, name), text)
    src = lambda name: os.path.join(a.work, name)

    args = [a.pkgbuild, "--pki", a.pki, "--identifier", IDENTIFIER, "--version", VERSION, "--title", TITLE,
            "--preinstall", src("preinstall"), "--postinstall", src("postinstall")]

    # The assets beside the scripts.
    assets = [("engine", a.engine, 0o755), ("helper", a.helper, 0o755), ("plugin.ccx", a.ccx, 0o644),
              ("plan.json", src("plan.json"), 0o644), ("agent.plist", src("agent.plist"), 0o644),
              ("component-contract.json", src("component-contract.json"), 0o644),
              ("launcher-sha256", src("launcher-sha256"), 0o644)]
    uxp = [("uxp/" + r, os.path.join(a.plugin_files, r), 0o644) for r in sorted(listing)]
    uxp_dirs = sorted({d for r in listing for d in folders(os.path.dirname("uxp/" + r))})
    for d in uxp_dirs:
        args += ["--scripts-dir", "%s:755:%s" % (d, ROOT)]
    for dest, source, mode in assets + uxp:
        args += ["--scripts-file", file_spec(dest, source, mode)]

    # The payload.
    installed = BASE + "/Native/Assets"
    dirs = set(folders(BASE + "/macos")) | set(folders(installed)) | {installed + "/" + d for d in uxp_dirs}
    dirs |= set(folders(APP + "/Contents/MacOS"))
    for d in sorted(dirs):
        args += ["--dir", "%s:755:%s" % (d, ROOT)]
    files = [(BASE + "/macos/plugin.ccx", a.ccx, 0o644),
             (BASE + "/macos/component-contract.json", src("component-contract.json"), 0o644)]
    files += [(installed + "/" + name, source, mode) for name, source, mode in
              [("engine", a.engine, 0o755), ("plan.json", src("plan.json"), 0o644),
               ("helper", a.helper, 0o755), ("plugin.ccx", a.ccx, 0o644)]]
    files += [(installed + "/" + dest, source, mode) for dest, source, mode in uxp]
    files += [(APP + "/Contents/Info.plist", os.path.join(app_source, "Contents", "Info.plist"), 0o644),
              (APP + "/Contents/MacOS/" + LAUNCHER_EXE,
               os.path.join(app_source, "Contents", "MacOS", LAUNCHER_EXE), 0o755)]
    for dest, source, mode in files:
        args += ["--file", file_spec(dest, source, mode)]

    tmp = a.output + ".tmp"
    r = subprocess.run(args + [tmp], stdout=subprocess.DEVNULL)
    if r.returncode != 0:
        sys.exit("make_product_package: qv-pkgbuild failed (%d)" % r.returncode)
    os.chmod(tmp, 0o644)
    os.replace(tmp, a.output)


if __name__ == "__main__":
    main()
