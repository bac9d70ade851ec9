"""The error of input that cannot be analysed (a module of its own: the command line needs it
before anything heavy is imported)."""


class InputError(Exception):
    """Input that cannot be analysed: the message names the file and the reason."""
