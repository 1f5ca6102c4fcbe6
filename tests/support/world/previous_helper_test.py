"""The previous helper fixture: signed with the helper's identity, carrying
its marker section, and a different file from the helper of this build."""

import hashlib
import subprocess
import sys

REQUIREMENT = ('identifier "com.qvtalvern.plugin.helper" and anchor apple generic and '
               'certificate leaf[subject.OU] = "Q7TZ3KX2WM"')


def main():
    codesign, sysroot, previous, current = sys.argv[1:5]
    r = subprocess.run([codesign, "verify", "--sysroot", sysroot, "-R", REQUIREMENT, previous],
                       capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        sys.exit("FAIL the previous helper does not verify: %r" % r)
    r = subprocess.run([codesign, "verify", "--sysroot", sysroot, "-R",
                        REQUIREMENT.replace("plugin.helper", "other"), previous],
                       capture_output=True, text=True, timeout=60)
    if r.returncode == 0:
        sys.exit("FAIL the previous helper meets another identity's requirement")
    r = subprocess.run(["/usr/bin/objcopy", "--dump-section", ".qv_previous=/dev/stdout", previous, "/dev/null"],
                       capture_output=True, timeout=60)
    if r.returncode != 0 or r.stdout != b"qv-talvern previous helper\n":
        sys.exit("FAIL the marker section: %r" % r)
    with open(previous, "rb") as a, open(current, "rb") as b:
        if hashlib.sha256(a.read()).digest() == hashlib.sha256(b.read()).digest():
            sys.exit("FAIL the previous helper is the current one")
    print("ok   previous_helper")


if __name__ == "__main__":
    main()
