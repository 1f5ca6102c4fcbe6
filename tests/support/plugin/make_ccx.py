#!/usr/bin/env python3
"""Packs the fixture plug-in folder into plugin.ccx (a zip archive) and lists its files.

    make_ccx.py <plug-in folder> <plugin.ccx> <packaged_files.json>

The archive is the same bytes on every run: entries in byte order of their relative
paths, stored (not compressed, so no compressor version changes them), every date
1980-01-01 00:00:00, mode 0644, no extra fields. packaged_files.json maps each
relative path to the lower-case hex SHA-256 of its content, the inventory an
installation plan carries. Both outputs are written beside their targets and renamed
over them, so an interrupted run leaves no half-written file.
"""
import hashlib
import json
import os
import sys
import zipfile

EXPECTED_FILES = 34


def collect(folder):
    found = []
    for parent, folders, files in os.walk(folder):
        folders.sort()
        for name in files:
            path = os.path.join(parent, name)
            if os.path.islink(path) or not os.path.isfile(path):
                sys.exit(f"make_ccx: {path} is not a regular file")
            found.append(os.path.relpath(path, folder).replace(os.sep, "/"))
    return sorted(found, key=lambda p: p.encode("utf-8"))


def replace(target, write):
    temporary = target + ".tmp"
    with open(temporary, "wb") as out:
        write(out)
    os.replace(temporary, target)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    folder, ccx, listing = sys.argv[1:]
    names = collect(folder)
    if len(names) != EXPECTED_FILES:
        sys.exit(f"make_ccx: {len(names)} files in {folder}, the plug-in has {EXPECTED_FILES}")

    contents = {}
    for name in names:
        with open(os.path.join(folder, name), "rb") as f:
            contents[name] = f.read()

    def write_zip(out):
        with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_STORED) as archive:
            for name in names:
                info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
                info.create_system = 3  # Unix, so that the mode below is read
                info.external_attr = 0o100644 << 16
                info.compress_type = zipfile.ZIP_STORED
                archive.writestr(info, contents[name])

    digests = {name: hashlib.sha256(data).hexdigest() for name, data in contents.items()}
    replace(ccx, write_zip)
    replace(listing, lambda out: out.write(json.dumps(digests, sort_keys=True, separators=(",", ":")).encode()))


if __name__ == "__main__":
    main()
