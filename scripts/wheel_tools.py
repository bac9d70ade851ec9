"""Steps of scripts/build_wheels.sh that are easier in Python than in shell.

    wheel_tools.py graft-x11 TREE     bundle the X11 client libraries too
    wheel_tools.py licences LIBDIR    the bundled libraries' list and licences
    wheel_tools.py system-copies LIBDIR   the system files behind each bundled copy
    wheel_tools.py make-movie PATH    a small lossless movie and its frames (PATH.npy)
    wheel_tools.py check PATH [--hidden LIST]   import everything, read PATH back, check the loader

The first three need patchelf, dpkg and ldconfig; the last two run with the
Python of the environment the wheel went into.
"""

import hashlib
import os
import re
import shutil
import subprocess
import sys

# auditwheel leaves these to the system (the manylinux policies assume them);
# the movie module's window needs them, so they travel with the wheel as well.
X11_SONAMES = ("libX11.so.6", "libXext.so.6", "libXrender.so.1")

# The libraries whose system copies must not be what the modules load.
FOREIGN = re.compile(r"lib(av|sw|X|xcb)")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def needed(path):
    return run("patchelf", "--print-needed", path).split()


def system_libraries():
    """soname -> path of the loader's cache (ldconfig -p)."""
    found = {}
    for line in run("ldconfig", "-p").splitlines()[1:]:
        name, _, path = line.strip().partition(" => ")
        soname = name.split(" (")[0]
        if "x86-64" in name and soname not in found:
            found[soname] = path
    return found


def original_name(copy_name):
    """auditwheel names a copy NAME-HASH.REST after the real file NAME.REST."""
    return re.sub(r"-[0-9a-f]{8}\.", ".", copy_name, count=1)


def elf_files(tree):
    for folder, _, names in os.walk(tree):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield path


def graft_x11(tree):
    """Copies the X11 client libraries the wheel's files need into its
    patchscan.libs/ the way auditwheel copies the others: a hashed name as
    file name and soname, $ORIGIN as search path, and every reference to the
    system name pointed at the copy."""
    libdir = os.path.join(tree, "patchscan.libs")
    system = system_libraries()
    renamed = {}
    pending = [s for s in X11_SONAMES if any(s in needed(p) for p in elf_files(tree))]
    while pending:
        soname = pending.pop()
        if soname in renamed:
            continue
        source = os.path.realpath(system[soname])
        with open(source, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()[:8]
        base, _, rest = os.path.basename(source).partition(".")
        copy_name = "%s-%s.%s" % (base, digest, rest)
        copy = os.path.join(libdir, copy_name)
        shutil.copy2(source, copy)
        os.chmod(copy, 0o755)
        run("patchelf", "--set-soname", copy_name, copy)
        run("patchelf", "--set-rpath", "$ORIGIN", copy)
        renamed[soname] = copy_name
        pending += [s for s in needed(copy) if s in X11_SONAMES]
    # Point every file at the copies: the copies' own dependencies on each
    # other and on libraries auditwheel already bundled included.
    copies = {original_name(name): name for name in os.listdir(libdir)}
    bundled = {}
    for soname, target in system.items():
        name = copies.get(os.path.basename(os.path.realpath(target)))
        if name is not None:
            bundled[soname] = name
    bundled.update(renamed)
    for path in elf_files(tree):
        for dep in needed(path):
            if dep in bundled and dep != bundled[dep]:
                run("patchelf", "--replace-needed", dep, bundled[dep], path)
    for soname, name in sorted(renamed.items()):
        print("   also bundled %s as %s" % (soname, name))


def system_copies(tree):
    """The real system files behind each bundled copy, one path per line,
    less those that the system libraries the wheel still uses (the ones the
    manylinux policies leave out, such as libglib) need themselves: a
    machine always has those."""
    libdir = os.path.join(tree, "patchscan.libs")
    system = system_libraries()
    by_real_name = {}
    for path in system.values():
        real = os.path.realpath(path)
        by_real_name.setdefault(os.path.basename(real), real)
    copies = set(os.listdir(libdir))
    kept = set()
    for path in elf_files(tree):
        for soname in needed(path):
            if soname not in copies and soname in system:
                kept.add(os.path.realpath(system[soname]))
                for line in run("ldd", system[soname]).splitlines():
                    if " => /" in line:
                        kept.add(os.path.realpath(line.split(" => ")[1].split(" (")[0]))
    missing = []
    left = []
    for name in sorted(copies):
        real = by_real_name.get(original_name(name))
        if real is None:
            missing.append(name)
        elif real in kept:
            left.append(os.path.basename(real))
        else:
            print(real)
    if missing:
        sys.exit("system-copies: no system file found for %s" % ", ".join(missing))
    if left:
        print("   left visible, needed by system libraries the wheel uses: %s" % ", ".join(left),
              file=sys.stderr)


def debian_package(path):
    """(package, version, copyright file) of the package that owns `path`."""
    for candidate in (path, path.replace("/usr/lib/", "/lib/", 1)):
        result = subprocess.run(["dpkg", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            package = result.stdout.split(":")[0]
            version = run("dpkg-query", "-W", "-f", "${Version}", package)
            return package, version, "/usr/share/doc/%s/copyright" % package
    return None, None, None


# Packages whose copyright files are not in Debian's machine-readable
# format, with the licence their copyright text states.
FREE_FORM = {
    "libx11-6": "MIT/X11", "libx11-xcb1": "MIT/X11", "libxau6": "MIT/X11", "libxdmcp6": "MIT/X11",
    "libxext6": "MIT/X11", "libxfixes3": "MIT/X11", "libxrender1": "MIT/X11", "libxcb1": "MIT/X11",
    "libxcb-dri3-0": "MIT/X11", "libxcb-render0": "MIT/X11", "libxcb-shm0": "MIT/X11",
    "libcairo2": "LGPL-2.1 or MPL-1.1", "libcairo-gobject2": "LGPL-2.1 or MPL-1.1",
    "libdrm2": "MIT", "libpixman-1-0": "MIT", "libfontconfig1": "MIT-style (HPND)",
    "libgcrypt20": "LGPL-2.1+", "libtasn1-6": "LGPL-2.1+", "libnuma1": "LGPL-2.1",
    "libgomp1": "GPL-3+ with the GCC Runtime Library Exception",
    "libkrb5-3": "MIT Kerberos (BSD-style)", "libkrb5support0": "MIT Kerberos (BSD-style)",
    "libk5crypto3": "MIT Kerberos (BSD-style)", "libgssapi-krb5-2": "MIT Kerberos (BSD-style)",
    "libselinux1": "public domain", "libwebp7": "BSD-3-Clause", "libwebpmux3": "BSD-3-Clause",
}


def licence_names(package, copyright_path):
    """The licence names a Debian (DEP-5) copyright file lists, in order."""
    if package in FREE_FORM:
        return [FREE_FORM[package]]
    names = []
    try:
        with open(copyright_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("License:"):
                    for name in re.split(r"\s+(?:or|and)\s+|,\s*", line[8:].strip()):
                        if name and name not in names:
                            names.append(name)
    except OSError:
        pass
    return names or ["see the copyright text below"]


def licences(libdir):
    by_real_name = {os.path.basename(os.path.realpath(p)): os.path.realpath(p)
                    for p in system_libraries().values()}
    rows = []
    texts = {}
    for name in sorted(os.listdir(libdir)):
        system = by_real_name.get(original_name(name), "")
        package, version, copyright_path = debian_package(system) if system else (None, None, None)
        if package is None:
            rows.append((name, "unknown", "", "unknown"))
            continue
        rows.append((name, package, version, ", ".join(licence_names(package, copyright_path))))
        texts[package] = copyright_path
    print("Shared libraries bundled in patchscan.libs/ of this wheel")
    print("=" * 57)
    print()
    print("They are copies of Debian 12's packages, taken unchanged apart from their")
    print("names and search paths. Debian builds FFmpeg with its GPL parts enabled")
    print("(libx264, libx265 and others), so the wheel as a whole is distributed under")
    print("the GNU General Public License, version 2 or later; patchscan's own code")
    print("stays under the BSD 3-Clause licence (LICENSE). The corresponding source is")
    print("that of the listed Debian package versions (apt-get source PACKAGE=VERSION).")
    print()
    width = max(len(r[0]) for r in rows)
    pwidth = max(len(r[1]) + len(r[2]) + 1 for r in rows)
    for copy, package, version, names in rows:
        print("%-*s  %-*s  %s" % (width, copy, pwidth, package + " " + version, names))
    for package, path in sorted(texts.items()):
        print()
        print("-" * 78)
        print("%s: %s" % (package, path))
        print("-" * 78)
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                print(f.read().rstrip())
        except OSError:
            print("(no copyright file on the build machine)")


def make_movie(path):
    import numpy as np

    frames = np.random.default_rng(7).integers(0, 256, (5, 48, 64, 4), dtype=np.uint8)
    frames[..., 3] = 255
    subprocess.run(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra",
         "-s", "64x48", "-r", "10", "-i", "-", "-c:v", "ffv1", "-pix_fmt", "bgra", path],
        input=frames.tobytes(), check=True)
    np.save(path + ".npy", frames)


def check(path, hidden_list):
    import numpy as np

    hidden = []
    if hidden_list:
        with open(hidden_list) as f:
            hidden = f.read().split()
        visible = [h for h in hidden if os.path.getsize(h) != 0]
        if visible:
            sys.exit("check: still visible: %s" % ", ".join(visible))

    import patchscan
    import reelview

    expected = np.load(path + ".npy")
    with reelview.create_reader((-1, 0), path) as movie:
        frames = np.array(list(movie))
    if not np.array_equal(frames, expected):
        sys.exit("check: the movie read back differs from the frames written")
    scores = patchscan.ssd_correlation(expected[0, 8:24, 8:24, 1], expected[0, :32, :32, 1])
    if np.unravel_index(np.argmin(scores), scores.shape) != (8, 8):
        sys.exit("check: ssd_correlation found the window in the wrong place")
    # Every FFmpeg and X11 library mapped into this process must be the
    # wheel's own copy.
    libdir = os.path.join(os.path.dirname(os.path.realpath(reelview.__file__)), "patchscan.libs")
    with open("/proc/self/maps") as f:
        mapped = sorted({fields[5] for fields in map(str.split, f) if len(fields) == 6 and fields[5][0] == "/"})
    foreign = [m for m in mapped if FOREIGN.search(os.path.basename(m)) and not m.startswith(libdir)]
    ours = [m for m in mapped if m.startswith(libdir)]
    if foreign or not ours:
        sys.exit("check: loaded from outside the wheel: %s" % (", ".join(foreign) or "nothing bundled"))
    # pivkit last: OpenCV, which it imports, maps FFmpeg libraries of its own.
    import pivkit

    modules = [patchscan, reelview, pivkit]
    grey = np.ascontiguousarray(frames[0, ..., 1])
    field = pivkit.analyze(grey, np.roll(grey, 1, axis=1), window=16, step=16, search=4, passes=1)
    if abs(np.median(field.u) - 1.0) > 0.1 or abs(np.median(field.v)) > 0.1:
        sys.exit("check: pivkit.analyze measured %.3f, %.3f px for a shift of 1, 0"
                 % (np.median(field.u), np.median(field.v)))
    print("   %s; %d frames of %s read back exactly; %d bundled libraries loaded, none from the "
          "system%s" % (", ".join("%s %s" % (m.__name__, getattr(m, "__version__", "?")) for m in modules),
                        len(frames), os.path.basename(path), len(ours),
                        "; all %d system copies hidden" % len(hidden) if hidden else ""))


def main(argv):
    command, arguments = argv[1], argv[2:]
    if command == "graft-x11":
        graft_x11(arguments[0])
    elif command == "licences":
        licences(arguments[0])
    elif command == "system-copies":
        system_copies(arguments[0])
    elif command == "make-movie":
        make_movie(arguments[0])
    elif command == "check":
        check(arguments[0], arguments[2] if arguments[1:2] == ["--hidden"] else None)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
