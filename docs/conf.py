"""Sphinx configuration: pivkit's tutorial and guides, hand-written in Markdown
(MyST) or reStructuredText, and API pages from the installed modules'
docstrings (numpydoc)."""

import patchscan

project = "pivkit"
author = "The patchscan developers"
copyright = "2026, The patchscan developers"
version = release = patchscan.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "myst_parser",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]

autodoc_default_options = {"members": True, "undoc-members": True}
autodoc_member_order = "bysource"
numpydoc_show_class_members = False
numpydoc_xref_param_type = False
myst_heading_anchors = 3

# No network when the documents are built: intersphinx only where an
# inventory is at hand.
intersphinx_mapping = {}

html_theme = "alabaster"
html_title = "pivkit %s" % release
