"""Every relative link of the Markdown notes under a folder leads to a file there.

    check_links.py FOLDER
"""
import os
import re
import sys


def main(folder):
    broken, seen = [], 0
    for where, _, files in os.walk(folder):
        for name in sorted(files):
            if not name.endswith(".md"):
                continue
            path = os.path.join(where, name)
            with open(path, encoding="utf-8") as note:
                text = re.sub(r"```.*?```", "", note.read(), flags=re.S)  # code is not links
            for target in re.findall(r"\]\(([^)\s]+)\)", text):
                file_part = target.split("#", 1)[0]
                if not file_part or "://" in file_part or file_part.startswith("mailto:"):
                    continue
                seen += 1
                if not os.path.exists(os.path.join(where, file_part)):
                    broken.append("%s: %s" % (os.path.relpath(path, folder), target))
    if broken:
        print("links that lead nowhere:\n  " + "\n  ".join(broken), file=sys.stderr)
        return 1
    if seen == 0:
        print("no relative links found under %s" % folder, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
