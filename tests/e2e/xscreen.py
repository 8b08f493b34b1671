"""Pictures of an X display: the whole screen, or one top-level window
found by its title, saved as PNG; and how many colours a PNG holds (a
picture of one colour is a blank screen).

    python3 xscreen.py grab DISPLAY OUT.png [--window TITLE [--min-width W]] [--timeout S]
    python3 xscreen.py settled DISPLAY OUT.png --window TITLE [--unlike BEFORE.png] [--steady S] [--timeout S]
    python3 xscreen.py colours PICTURE.png

`grab` waits (bounded) for a mapped window with that title to be drawn
and saves only its area; it exits 1 when none appears in time, or when
it stays blank. `settled` waits for that window to look unlike the picture
BEFORE (when given) and then to stay the same for S seconds (a run whose indicators
have stopped moving), and saves it; it exits 1 when that does not happen
in time. The window is found
with xwininfo (x11-utils), the pixels read with GDK."""

import os
import re
import subprocess
import sys
import time


def _gdk(display):
    os.environ["DISPLAY"] = display
    import gi
    gi.require_version("Gdk", "3.0")
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import Gdk, GdkPixbuf
    opened = Gdk.Display.open(display)
    if opened is None:
        raise RuntimeError(f"cannot open the X display {display}")
    return Gdk, GdkPixbuf, opened


def window_area(display, title, min_width=2):
    """(x, y, width, height) of the largest mapped window titled `title`
    at least `min_width` wide, or None."""
    out = subprocess.run(["xwininfo", "-display", display, "-root", "-tree"], capture_output=True,
                         text=True, timeout=10).stdout
    best = None
    pattern = re.compile(r'^\s*0x[0-9a-f]+ "(.*)": .* (\d+)x(\d+)[+-]\d+[+-]\d+\s+([+-]\d+)([+-]\d+)\s*$')
    for line in out.splitlines():
        m = pattern.match(line)
        if not m or m.group(1) != title:
            continue
        w, h, x, y = (int(m.group(i)) for i in (2, 3, 4, 5))
        if w >= min_width and h > 1 and (best is None or w * h > best[2] * best[3]):
            best = (x, y, w, h)
    return best


def grab(display, path, title=None, timeout=20.0, min_width=2):
    """Saves the screen (or the window titled `title`, once it is drawn:
    of more than two colours) to `path`; the area saved, or None when the
    window did not appear, or stayed blank, within `timeout` (a blank
    window's picture is saved all the same)."""
    Gdk, _, opened = _gdk(display)
    root = opened.get_default_screen().get_root_window()
    screen = (0, 0, root.get_width(), root.get_height())
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    deadline = time.monotonic() + timeout
    while True:
        area = screen
        found = window_area(display, title, min_width) if title is not None else screen
        if found is not None:
            x, y, w, h = found
            # Inside the screen.
            x0, y0 = max(0, x), max(0, y)
            area = (x0, y0, min(w, screen[2] - x0), min(h, screen[3] - y0))
            picture = Gdk.pixbuf_get_from_window(root, *area)
            if picture is None:
                raise RuntimeError(f"the X server gave no pixels for {area}")
            picture.savev(path, "png", [], [])
            if title is None or colours(path, limit=3) > 2:
                return area
        if time.monotonic() >= deadline:
            return None
        time.sleep(0.2)


def pixels(display, title, min_width=2):
    """The bytes of the window titled `title` now (None while none shows)."""
    Gdk, _, opened = _gdk(display)
    root = opened.get_default_screen().get_root_window()
    found = window_area(display, title, min_width)
    if found is None:
        return None, None
    x, y, w, h = found
    x0, y0 = max(0, x), max(0, y)
    area = (x0, y0, min(w, root.get_width() - x0), min(h, root.get_height() - y0))
    picture = Gdk.pixbuf_get_from_window(root, *area)
    return (picture.get_pixels() if picture is not None else None), picture


def settled(display, path, title, unlike, steady=3.0, timeout=120.0, min_width=2):
    """Saves the window titled `title` once it differs from the picture at
    `unlike` (when given) and has then not changed for `steady` seconds; True when it
    did within `timeout`."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    before = GdkPixbuf.Pixbuf.new_from_file(unlike).get_pixels() if unlike else None
    deadline = time.monotonic() + timeout
    last, since = None, None
    while time.monotonic() < deadline:
        now, picture = pixels(display, title, min_width)
        if now is not None and now != before:
            if now != last:
                last, since = now, time.monotonic()
            elif time.monotonic() - since >= steady:
                os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
                picture.savev(path, "png", [], [])
                return True
        time.sleep(0.25)
    return False


def colours(path, limit=1 << 16):
    """How many distinct colours the picture at `path` holds (counted up to
    `limit`)."""
    import gi
    gi.require_version("GdkPixbuf", "2.0")
    from gi.repository import GdkPixbuf
    picture = GdkPixbuf.Pixbuf.new_from_file(path)
    data = picture.get_pixels()
    stride, channels = picture.get_rowstride(), picture.get_n_channels()
    seen = set()
    for row in range(picture.get_height()):
        line = data[row * stride:row * stride + picture.get_width() * channels]
        for at in range(0, len(line), channels):
            seen.add(line[at:at + 3])
        if len(seen) >= limit:
            break
    return len(seen)


def main(argv):
    if len(argv) >= 3 and argv[0] == "grab":
        title = None
        timeout = 20.0
        min_width = 2
        rest = argv[3:]
        while rest:
            if rest[0] == "--window" and len(rest) > 1:
                title, rest = rest[1], rest[2:]
            elif rest[0] == "--min-width" and len(rest) > 1:
                min_width, rest = int(rest[1]), rest[2:]
            elif rest[0] == "--timeout" and len(rest) > 1:
                timeout, rest = float(rest[1]), rest[2:]
            else:
                break
        area = grab(argv[1], argv[2], title, timeout, min_width)
        if area is None:
            print(f"no window titled {title!r} drawn on {argv[1]} within {timeout:g} s", file=sys.stderr)
            return 1
        print(argv[2])
        return 0
    if len(argv) >= 3 and argv[0] == "settled":
        title, unlike, steady, timeout = None, None, 3.0, 120.0
        rest = argv[3:]
        while len(rest) > 1:
            key, value, rest = rest[0], rest[1], rest[2:]
            if key == "--window":
                title = value
            elif key == "--unlike":
                unlike = value
            elif key == "--steady":
                steady = float(value)
            elif key == "--timeout":
                timeout = float(value)
        if title is None or rest:
            print(__doc__, file=sys.stderr)
            return 2
        if not settled(argv[1], argv[2], title, unlike, steady, timeout):
            print(f"the window {title!r} on {argv[1]} did not change and settle within {timeout:g} s",
                  file=sys.stderr)
            return 1
        print(argv[2])
        return 0
    if len(argv) == 2 and argv[0] == "colours":
        print(colours(argv[1]))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
