"""Makes the chat page's fonts from Debian's fonts-inter: the regular and semibold
faces compressed to WOFF2 (woff2_compress, Debian package woff2), and the licence
text taken from the package's copyright file.

    python3 make_fonts.py OUT_DIR
"""
import os
import shutil
import subprocess
import sys

FONTS = "/usr/share/fonts/opentype/inter"
COPYRIGHT = "/usr/share/doc/fonts-inter/copyright"


def licence(copyright_text):
    # The OFL paragraph of the machine-readable copyright file, as plain text.
    lines = copyright_text.splitlines()
    start = lines.index("License: OFL-1.1") + 1
    body = []
    for line in lines[start:]:
        if not line.startswith(" "):
            break
        body.append("" if line == " ." else line[1:])
    holder = next(l for l in lines if l.startswith("Copyright: "))[len("Copyright: "):]
    return ("Copyright " + holder + "\n\nThis Font Software is licensed under the SIL Open Font License, Version 1.1.\n\n"
            + "\n".join(body) + "\n")


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for face in ("Regular", "SemiBold"):
        src = os.path.join(FONTS, f"Inter-{face}.otf")
        tmp = os.path.join(out, f"Inter-{face}.otf")
        shutil.copyfile(src, tmp)
        # The tool reports each file it made; the build shows it only when it fails.
        done = subprocess.run(["woff2_compress", tmp], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if done.returncode != 0:
            sys.stderr.write(done.stdout)
            sys.exit(f"woff2_compress failed on {src} (exit code {done.returncode})")
        os.remove(tmp)
    with open(COPYRIGHT, encoding="utf-8") as f:
        text = licence(f.read())
    with open(os.path.join(out, "OFL.txt"), "w", encoding="utf-8", newline="\n") as f:
        f.write(text)


if __name__ == "__main__":
    main()
