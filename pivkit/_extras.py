"""Imports of the optional dependencies, with an error that names the extra to install."""

import importlib


class MissingExtra(ImportError):
    """An optional dependency of the feature asked for is not installed."""


def require(module, extra, feature):
    """The module `module`, or MissingExtra naming the project's extra `extra` that installs it."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise MissingExtra("%s needs %s, which is not installed: pip install 'patchscan[%s]' (%s)"
                           % (feature, module.split(".")[0], extra, error)) from error
