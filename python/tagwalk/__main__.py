"""python3 -m tagwalk COMMAND ...: the package's command-line tools."""

import sys

_COMMANDS = {"index": "tagwalk.index_cli"}


def main(argv=None):
    argv = sys.argv[1:] if argv is None else argv
    if not argv or argv[0] not in _COMMANDS:
        print("usage: python3 -m tagwalk COMMAND [ARGS]\ncommands: " + ", ".join(sorted(_COMMANDS)),
              file=sys.stderr if argv and argv[0] not in ("-h", "--help") else sys.stdout)
        return 0 if argv and argv[0] in ("-h", "--help") else 2
    import importlib

    return importlib.import_module(_COMMANDS[argv[0]]).main(argv[1:])


if __name__ == "__main__":
    sys.exit(main())
