#!/usr/bin/python3
"""Checks a PDF whose pages were carried over from source pages, with qpdf and poppler.

carry_check.py OUT [--password PW] [--band FROM:TO] [--fonts-extra NAME] [--embedded-extra NAME]
               [--words-extra TEXT]
               [--numbered PREFIX FIRST] [--images-extra N] [--words-loose N] [--text-share F]
               [--resized] SOURCE:PAGE...
    Each SOURCE:PAGE names the source page of the output's next page (1-based). Checks:
    - qpdf --check exits 0 without warnings;
    - the output has exactly those pages;
    - pdffonts: the embedded fonts of the output are those of its source pages (by name, subset
      tags included); fonts that are not embedded may be added only when named by --fonts-extra;
      with --embedded-extra, exactly one embedded subset of NAME (six capitals, "+", NAME) is
      added, and it is a composite TrueType font, embedded, a subset, with a ToUnicode map;
    - pdfimages -list: the pictures of each output page are those of its source page (type,
      width, height, colour, components, bits, encoding); with --images-extra, each page has N
      more (which the operation drew) besides all of its source page's;
    - pdftotext: each page's text equals its source page's; with --words-extra, the words of that
      text (which the operation drew) are taken out of each output page first and the words are
      compared as multisets, since a reader may place them anywhere in its reading order;
      --numbered takes out PREFIX and FIRST + k - 1 in six digits on page k the same way;
      --words-loose lets N further words of each output page go unmatched (a time of day drawn);
      --text-share F asks instead that at least the share F of each source page's words (as a
      multiset) be among the output page's, whatever else it holds (a text layer laid over the
      page's own text, which a reader may interleave with it);
    - pdftoppm at 36 dpi in grey: agreement of each page with its source page >= 0.99, where
      agreement is the share of pixels whose grey levels differ by at most 24 of 255; with
      --band FROM:TO, the rows from FROM to TO (fractions of the page's height from its top),
      where the operation drew, are left out of the count; with --resized (pages cropped or
      fitted on a sheet, whose geometry the caller checks), renderings are not compared.
    Exit status 0 when every check holds, 1 with one line per failure, 77 when a tool is missing.
"""
import shutil
import subprocess
import sys


def run(args):
    return subprocess.run(args, capture_output=True)


def pages_of(pdf, pw):
    out = run(["pdfinfo"] + pw + [pdf]).stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        if line.startswith("Pages:"):
            return int(line.split()[1])
    return -1


def fonts(pdf, pw, first=None, last=None):
    args = ["pdffonts"] + pw
    if first:
        args += ["-f", str(first), "-l", str(last)]
    lines = run(args + [pdf]).stdout.decode("utf-8", "replace").splitlines()[2:]
    embedded, other = set(), set()
    for line in lines:
        name = line.split()[0]
        # "emb" is the fourth column from the right side: name type encoding emb sub uni num gen.
        fields = line.split()
        emb = fields[-5]
        (embedded if emb == "yes" else other).add(name)
    return embedded, other


def images(pdf, pw, page):
    out = run(["pdfimages"] + pw + ["-list", "-f", str(page), "-l", str(page), pdf]).stdout.decode()
    rows = []
    for line in out.splitlines()[2:]:
        f = line.split()
        rows.append(" ".join([f[2], f[3], f[4], f[5], f[6], f[7], f[8]]))
    return rows


def text(pdf, pw, page):
    return run(["pdftotext"] + pw + ["-f", str(page), "-l", str(page), pdf, "-"]).stdout


def grey(pdf, pw, page):
    data = run(["pdftoppm"] + pw + ["-r", "36", "-gray", "-f", str(page), "-l", str(page), pdf]).stdout
    # P5 header: magic, width, height, maximum, each ended by white space.
    parts = data.split(maxsplit=4)
    width, height = int(parts[1]), int(parts[2])
    return width, height, parts[4][: width * height]


def main(argv):
    for tool in ("qpdf", "pdfinfo", "pdffonts", "pdfimages", "pdftotext", "pdftoppm"):
        if shutil.which(tool) is None:
            print("missing tool", tool)
            return 77
    out = argv[0]
    pw, band, extra, spec, words_extra, numbered = [], None, set(), [], [], None
    images_extra, words_loose, text_share, embedded_extra = 0, 0, None, []
    resized = False
    i = 1
    while i < len(argv):
        if argv[i] == "--password":
            pw = ["-upw", argv[i + 1]]
            i += 2
        elif argv[i] == "--band":
            a, b = argv[i + 1].split(":")
            band = (float(a), float(b))
            i += 2
        elif argv[i] == "--numbered":
            numbered = (argv[i + 1], int(argv[i + 2]))
            i += 3
        elif argv[i] == "--images-extra":
            images_extra = int(argv[i + 1])
            i += 2
        elif argv[i] == "--text-share":
            text_share = float(argv[i + 1])
            i += 2
        elif argv[i] == "--words-loose":
            words_loose = int(argv[i + 1])
            i += 2
        elif argv[i] == "--words-extra":
            words_extra = argv[i + 1].split()
            i += 2
        elif argv[i] == "--fonts-extra":
            extra.add(argv[i + 1])
            i += 2
        elif argv[i] == "--resized":
            resized = True
            i += 1
        elif argv[i] == "--embedded-extra":
            embedded_extra.append(argv[i + 1])
            i += 2
        else:
            source, page = argv[i].rsplit(":", 1)
            spec.append((source, int(page)))
            i += 1
    failures = []
    qpdf_pw = ["--password=" + pw[1]] if pw else []
    check = run(["qpdf", "--check"] + qpdf_pw + [out])
    if check.returncode != 0 or b"WARNING" in check.stdout + check.stderr:
        failures.append("qpdf --check: " + (check.stdout + check.stderr).decode("utf-8", "replace")[-400:])
    if pages_of(out, pw) != len(spec):
        failures.append("pages: %d, expected %d" % (pages_of(out, pw), len(spec)))
        print("\n".join(failures))
        return 1
    want_embedded, want_other = set(), set()
    for source, page in spec:
        e, o = fonts(source, [], page, page)
        want_embedded |= e
        want_other |= o
    got_embedded, got_other = fonts(out, pw)
    for name in embedded_extra:
        added = [f for f in got_embedded - want_embedded
                 if len(f) == len(name) + 7 and f[6] == "+" and f[:6].isupper() and f[7:] == name]
        rows = [line for line in run(["pdffonts"] + pw + [out]).stdout.decode("utf-8", "replace").splitlines()
                if added and line.startswith(added[0] + " ")]
        if len(added) != 1 or not rows or "CID TrueType" not in rows[0] or rows[0].split()[-5:-2] != ["yes"] * 3:
            failures.append("embedded subset of %s: %s" % (name, rows or sorted(got_embedded - want_embedded)))
        got_embedded -= set(added)
    if got_embedded != want_embedded:
        failures.append("embedded fonts differ: missing %s, added %s" %
                        (sorted(want_embedded - got_embedded), sorted(got_embedded - want_embedded)))
    if not got_other <= want_other | extra:
        failures.append("fonts added: %s" % sorted(got_other - want_other - extra))
    for k, (source, page) in enumerate(spec, start=1):
        ours_images, theirs_images = images(out, pw, k), images(source, [], page)
        left = list(ours_images)
        for row in theirs_images:
            if row in left:
                left.remove(row)
        if len(left) != images_extra or len(ours_images) != len(theirs_images) + images_extra:
            failures.append("page %d: pictures differ from %s page %d" % (k, source, page))
        ours, theirs = text(out, pw, k), text(source, [], page)
        drawn = list(words_extra)
        if numbered:
            drawn.append("%s%06d" % (numbered[0], numbered[1] + k - 1))
        if text_share is not None:
            left = ours.decode("utf-8", "replace").split()
            theirs_words = theirs.decode("utf-8", "replace").split()
            found = 0
            for w in theirs_words:
                if w in left:
                    left.remove(w)
                    found += 1
            same_text = found >= text_share * len(theirs_words)
        elif drawn:
            ours_words = ours.decode("utf-8", "replace").split()
            for w in drawn:
                if w in ours_words:
                    ours_words.remove(w)
                else:
                    failures.append("page %d: drawn word %s missing" % (k, w))
            theirs_words = theirs.decode("utf-8", "replace").split()
            for w in theirs_words:
                if w in ours_words:
                    ours_words.remove(w)
                else:
                    ours_words.append("\0missing")
            same_text = len(ours_words) <= words_loose and "\0missing" not in ours_words
        else:
            same_text = ours == theirs
        if not same_text:
            failures.append("page %d: text differs from %s page %d" % (k, source, page))
        if resized:
            continue
        w1, h1, a = grey(out, pw, k)
        w2, h2, b = grey(source, [], page)
        if (w1, h1) != (w2, h2):
            failures.append("page %d: rendered %dx%d, source %dx%d" % (k, w1, h1, w2, h2))
            continue
        skip_from, skip_to = (int(band[0] * h1), int(band[1] * h1)) if band else (h1, h1)
        same = total = 0
        for row in range(h1):
            if skip_from <= row < skip_to:
                continue
            ra, rb = a[row * w1:(row + 1) * w1], b[row * w1:(row + 1) * w1]
            total += w1
            same += sum(1 for x, y in zip(ra, rb) if abs(x - y) <= 24)
        agreement = same / total if total else 1.0
        if agreement < 0.99:
            failures.append("page %d: agreement %.4f with %s page %d" % (k, agreement, source, page))
    if failures:
        print("\n".join(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
