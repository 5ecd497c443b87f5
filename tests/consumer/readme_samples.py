"""The C++ and C client programs of the README and docs/, built against an installed tree
with the build's own compiler and flags (sanitizers too) and run as a user
would: on a pty, with a device path longer than the port name holds, and the
any-channel loop on a pipe whose far end is gone.

readme_samples.py README PREFIX LIBDIR OUTDIR [FLAGS]  (CXX and CC from the environment)
"""
import os
import re
import shlex
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import readme_clients  # noqa: E402

LIMIT = 30


def programs(readme, lang):
    """Every code block of the language that is a whole program, in the README
    and the docs/ beside it."""
    text = readme_clients.documents(readme)
    blocks = re.findall(r"^```" + lang + r"\n(.*?)^```", text, re.M | re.S)
    return [b for b in blocks if re.search(r"^int main\(", b, re.M)]


def build(compiler, source, out, flags, pc, prefix, libdir):
    env = dict(os.environ, PKG_CONFIG_PATH=os.path.join(prefix, libdir, "pkgconfig"))
    pcflags = subprocess.run(["pkg-config", "--cflags", "--libs", pc], env=env, check=True,
                             capture_output=True, text=True).stdout.split()
    subprocess.run(shlex.split(compiler) + flags + [source, "-o", out] + pcflags, check=True)


def main():
    readme, prefix, libdir, out = sys.argv[1:5]
    flags = sys.argv[5].split() if len(sys.argv) > 5 else []
    os.makedirs(out, exist_ok=True)
    os.environ["LD_LIBRARY_PATH"] = os.path.join(prefix, libdir)
    failed = 0
    built = []
    for lang, compiler, pc in (("cpp", os.environ.get("CXX", "c++"), "comlink"),
                               ("c", os.environ.get("CC", "cc"), "comlink_c")):
        for i, body in enumerate(programs(readme, lang)):
            src = os.path.join(out, "sample%d.%s" % (i, lang))
            open(src, "w").write(body)
            exe = src.rsplit(".", 1)[0] + "_" + lang
            build(compiler, src, exe, flags, pc, prefix, libdir)
            built.append((lang, body, exe))
    if len(built) < 2:
        sys.exit("the README has no C++ and C client programs")
    for lang, body, exe in built:
        # Greets and echoes on a pty.
        failed |= readme_clients.drive([exe])
        # A path longer than the port name holds is refused, not copied past it.
        long_path = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"
        r = subprocess.run([exe, long_path], capture_output=True, timeout=LIMIT)
        ok = r.returncode != 0 and b"Sanitizer" not in r.stderr
        print("%s with a long path: %s (exit %d%s)" % (exe, "ok" if ok else "FAILED", r.returncode,
                                                      ", " + r.stderr.decode()[-300:] if not ok else ""))
        failed |= 0 if ok else 1
    # The any-channel loop of the C++ program, on a pipe whose far end is gone.
    cpp = next(body for lang, body, _ in built if lang == "cpp")
    m = re.search(r"^void serve\(TCom& link\) \{.*?^\}\n", cpp, re.M | re.S)
    if not m:
        sys.exit("the C++ program has no serve(TCom&)")
    harness = os.path.join(out, "serve_on_pipe.cpp")
    open(harness, "w").write(
        "#include <comlink.h>\n#include <unistd.h>\n#include <cstdint>\n" + m.group(0) +
        "int main() {\n"
        "    TPipe p;\n"
        "    if (!p.Initialize()) return 3;\n"
        "    // The other process is gone: both of its ends are closed.\n"
        "    close(static_cast<int>(reinterpret_cast<std::intptr_t>(p.PeerReadHandle)));\n"
        "    close(static_cast<int>(reinterpret_cast<std::intptr_t>(p.PeerWriteHandle)));\n"
        "    p.PeerReadHandle = p.PeerWriteHandle = reinterpret_cast<void*>(-1);\n"
        "    serve(p);\n"
        "    return 0;\n"
        "}\n")
    exe = os.path.join(out, "serve_on_pipe")
    build(os.environ.get("CXX", "c++"), harness, exe, flags, "comlink", prefix, libdir)
    try:
        r = subprocess.run([exe], capture_output=True, timeout=LIMIT)
        ok = r.returncode == 0
        print("serve() on a broken pipe: %s (exit %d)" % ("ok" if ok else "FAILED", r.returncode))
    except subprocess.TimeoutExpired:
        ok = False
        print("serve() on a broken pipe: FAILED (still running after %d s)" % LIMIT)
    failed |= 0 if ok else 1
    print("readme samples: ok" if not failed else "readme samples: FAILED")
    sys.exit(failed)


if __name__ == "__main__":
    main()
