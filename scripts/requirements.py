"""Prints the installed project's requirements for this interpreter, one per
line, for pip: the base dependencies plus the extras named on the command
line, with markers evaluated. With --floors each lower bound becomes an exact
pin (">=1.23" -> "==1.23"), to install the oldest releases the metadata claims
to work with.

    python scripts/requirements.py [--floors] [--source] [EXTRA ...]

--source reads pyproject.toml instead of the installed metadata (Python 3.11
or newer), for the extras' requirements before the project is installed.
"""

import re
import sys
from importlib import metadata


def main(argv):
    floors = "--floors" in argv
    source = "--source" in argv
    extras = set(a for a in argv if not a.startswith("--"))
    if source:
        import tomllib

        with open("pyproject.toml", "rb") as f:
            project = tomllib.load(f)["project"]
        lines = list(project.get("dependencies", []))
        for extra in extras:
            lines += ["%s; extra == '%s'" % (r, extra) for r in project["optional-dependencies"][extra]]
    else:
        lines = metadata.requires("patchscan") or []
    try:
        from packaging.requirements import Requirement
    except ImportError:
        from pip._vendor.packaging.requirements import Requirement
    for line in lines:
        requirement = Requirement(line)
        marker = requirement.marker
        if marker is not None:
            wanted = any(marker.evaluate({"extra": e}) for e in extras or {""})
            if not wanted:
                continue
        text = requirement.name + ("[%s]" % ",".join(sorted(requirement.extras)) if requirement.extras else "")
        specifier = str(requirement.specifier)
        if floors:
            lower = re.search(r">=\s*([^,\s]+)", specifier)
            specifier = "==" + lower.group(1) if lower else specifier
        print(text + specifier)


if __name__ == "__main__":
    main(sys.argv[1:])
