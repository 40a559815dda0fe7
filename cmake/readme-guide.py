#!/usr/bin/env python3
"""readme-guide.py README.md OUTPUT: the user's guide of the Windows download,
README.md as plain text for Notepad, up to its section "## Developing", which
is for contributors. Headings are underlined, code blocks indented, inline
code in double quotes, bold shown bare, links as "text (address)", tables as
aligned columns, HTML comments dropped. Line ends stay "\\n"
(windows-text.cmake turns them into Windows ones)."""
import re
import sys

CUT = "## Developing"
LINK = re.compile(r"\[([^\]]+)\]\(([^)\s]+)\)")
BOLD = re.compile(r"\*\*([^*]+)\*\*")


def inline(text):
    """Markdown of lines outside code blocks as plain text; inline code as it
    is, in double quotes instead of backticks."""
    parts = text.split("`")
    if len(parts) % 2 == 0:
        # An odd number of backticks is no code span: leave them.
        parts = [text]
    out = []
    for i, part in enumerate(parts):
        if i % 2 == 0:
            part = LINK.sub(lambda m: m.group(1) if m.group(1) == m.group(2) else f"{m.group(1)} ({m.group(2)})",
                            part)
            part = BOLD.sub(r"\1", part)
        elif len(parts) > 1:
            part = '"' + part + '"'
        out.append(part)
    return "".join(out)


def table(rows):
    """Pipe-table rows as columns padded to their widest cell."""
    cells = [[inline(c.strip()) for c in row.strip().strip("|").split("|")] for row in rows
             if not re.fullmatch(r"\|?[\s:|-]+\|?", row.strip())]
    widths = [max(len(r[i]) for r in cells if i < len(r)) for i in range(max(len(r) for r in cells))]
    lines = []
    for n, row in enumerate(cells):
        lines.append("  " + "  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip())
        if n == 0:
            lines.append("  " + "  ".join("-" * w for w in widths))
    return lines


def main():
    source, output = sys.argv[1], sys.argv[2]
    lines = open(source, encoding="utf-8").read().split("\n")
    if CUT not in lines:
        sys.exit(f"{source} has no line '{CUT}' to end the user's guide at")
    lines = lines[:lines.index(CUT)]

    text = re.sub(r"<!--.*?-->\n?", "", "\n".join(lines), flags=re.S)
    out = []
    fence = False
    rows = []  # a table's lines
    prose = []  # lines of text, whose code spans may run from one to the next

    def flush():
        if rows:
            out.extend(table(rows))
            rows.clear()
        if prose:
            out.extend(line.rstrip() for line in inline("\n".join(prose)).split("\n"))
            prose.clear()

    for line in text.split("\n"):
        if line.startswith("```"):
            flush()
            fence = not fence
            continue
        if fence:
            out.append(("    " + line).rstrip())
            continue
        if line.lstrip().startswith("|"):
            if prose:
                flush()
            rows.append(line)
            continue
        if rows:
            flush()
        heading = re.match(r"(#+)\s+(.*)", line)
        if heading:
            flush()
            title = inline(heading.group(2).replace("`", ""))
            out.append(title)
            out.append(("=" if len(heading.group(1)) == 1 else "-") * len(title))
            continue
        if line.strip() == "":
            flush()
            out.append("")
            continue
        prose.append(line)
    if fence:
        sys.exit(f"{source}: a code block is not closed")
    flush()
    while out and out[-1] == "":
        out.pop()
    # Blank lines that a dropped comment or fence left doubled.
    guide = re.sub(r"\n{3,}", "\n\n", "\n".join(out)) + "\n"
    with open(output, "w", encoding="utf-8", newline="\n") as f:
        f.write(guide)


main()
