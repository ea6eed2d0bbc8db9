"""Reading deb822 files: the Debian copyright format and the lists kept in packaging/."""


def paragraphs(text):
    """The paragraphs of a deb822 text, each a dict of field -> list of lines: the first line is
    the value written after the field's name, the others its continuation lines, still indented.
    Lines beginning with '#' between fields are comments."""
    result, current, field = [], {}, None
    for line in text.split("\n"):
        if not line.strip():
            if current:
                result.append(current)
            current, field = {}, None
        elif line[0] in " \t":
            if field is None:
                raise ValueError(f"continuation line outside a field: {line!r}")
            current[field].append(line)
        elif line.startswith("#"):
            continue
        else:
            name, sep, value = line.partition(":")
            if not sep:
                raise ValueError(f"line without a field name: {line!r}")
            field = name.strip()
            current[field] = [value.strip()]
    if current:
        result.append(current)
    return result


def words(paragraph, field):
    """A field's value and continuation lines as one list of blank-separated words."""
    return " ".join(paragraph.get(field, [])).split()


def licence_text(lines):
    """The text of a License field's continuation lines: one blank of indentation removed, and a
    line holding only "." is an empty line."""
    return "\n".join("" if line.strip() == "." else line[1:] for line in lines)
