"""The README's client programs, as a user would take them.

readme_clients.py extract README DIR  writes the first C++, C, Python and
    Pascal programs of the README and the docs/ beside it (docs/c-api.md
    holds the C, Python and Pascal ones) to DIR/app.cpp, app.c, app.py, app.pas.
readme_clients.py drive CMD...  runs CMD with a pty's port name as its last
    argument and checks that it greets and echoes over the port; the program
    waits for more input when the test stops it.
"""
import os
import re
import select
import subprocess
import sys
import time


def documents(readme):
    """The README, then each page of docs/ beside it, as one text."""
    text = open(readme).read()
    docs = os.path.join(os.path.dirname(os.path.abspath(readme)), "docs")
    for name in sorted(os.listdir(docs)) if os.path.isdir(docs) else []:
        if name.endswith(".md"):
            text += "\n" + open(os.path.join(docs, name)).read()
    return text


def extract(readme, out):
    text = documents(readme)
    for lang, name in (("cpp", "app.cpp"), ("c", "app.c"), ("python", "app.py"),
                       ("pascal", "app.pas")):
        m = re.search(r"^```" + lang + r"\n(.*?)^```", text, re.M | re.S)
        if not m:
            sys.exit("no %s program in %s or its docs/" % (lang, readme))
        open(os.path.join(out, name), "w").write(m.group(1))


def drive(cmd):
    master, slave = os.openpty()
    child = subprocess.Popen(cmd + [os.ttyname(slave)])
    got = b""

    def until(want, limit=10.0):
        nonlocal got
        end = time.monotonic() + limit
        while want not in got and time.monotonic() < end and child.poll() is None:
            if select.select([master], [], [], 0.1)[0]:
                got += os.read(master, 4096)
        return want in got

    ok = until(b"hello\r\n")
    if ok:
        os.write(master, b"ping 123")
        ok = until(b"ping 123")
    code = child.poll()
    child.kill()
    child.wait()
    os.close(master)
    os.close(slave)
    print("%s: %s (read %r%s)" % (cmd[-1], "ok" if ok else "FAILED", got,
                                  "" if code is None else ", exit %d" % code))
    return 0 if ok else 1


if __name__ == "__main__":
    if sys.argv[1] == "extract":
        extract(sys.argv[2], sys.argv[3])
    else:
        sys.exit(drive(sys.argv[2:]))
