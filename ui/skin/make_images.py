#!/usr/bin/env python3
"""Draws the skin's images (PNG) into this folder. Run it after changing a drawing."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DARK = (89, 142, 214)
LIGHT = (190, 214, 245)
PALE = (232, 240, 251)
MID = (159, 194, 241)
HILITE = (194, 217, 246)
GREY = (128, 128, 128)
BG = (240, 240, 240)


class Canvas:
    def __init__(self, w, h, fill=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [[tuple(fill) for _ in range(w)] for _ in range(h)]

    def blend(self, x, y, rgb, a=1.0):
        if not (0 <= x < self.w and 0 <= y < self.h) or a <= 0:
            return
        a = min(a, 1.0)
        r0, g0, b0, a0 = self.px[y][x]
        a0 /= 255.0
        out = a + a0 * (1 - a)
        if out == 0:
            return
        c = [(rgb[i] * a + (r0, g0, b0)[i] * a0 * (1 - a)) / out for i in range(3)]
        self.px[y][x] = (int(c[0]), int(c[1]), int(c[2]), int(out * 255))

    def rect(self, x0, y0, x1, y1, rgb, a=1.0):
        for y in range(max(0, int(y0)), min(self.h, int(y1))):
            for x in range(max(0, int(x0)), min(self.w, int(x1))):
                self.blend(x, y, rgb, a)

    def vgrad(self, x0, y0, x1, y1, top, bottom):
        for y in range(int(y0), int(y1)):
            t = (y - y0) / max(1, (y1 - y0 - 1))
            c = tuple(int(top[i] + (bottom[i] - top[i]) * t) for i in range(3))
            self.rect(x0, y, x1, y + 1, c)

    def frame(self, x0, y0, x1, y1, rgb):
        self.rect(x0, y0, x1, y0 + 1, rgb)
        self.rect(x0, y1 - 1, x1, y1, rgb)
        self.rect(x0, y0, x0 + 1, y1, rgb)
        self.rect(x1 - 1, y0, x1, y1, rgb)

    def disc(self, cx, cy, r, rgb, ring=None):
        for y in range(self.h):
            for x in range(self.w):
                d = math.hypot(x + 0.5 - cx, y + 0.5 - cy)
                if ring is None:
                    self.blend(x, y, rgb, r + 0.5 - d)
                else:
                    self.blend(x, y, rgb, min(r + 0.5 - d, d - (r - ring) + 0.5))

    def line(self, x0, y0, x1, y1, rgb, width=2.0):
        for y in range(self.h):
            for x in range(self.w):
                px, py = x + 0.5, y + 0.5
                dx, dy = x1 - x0, y1 - y0
                length2 = dx * dx + dy * dy or 1
                t = max(0, min(1, ((px - x0) * dx + (py - y0) * dy) / length2))
                d = math.hypot(px - (x0 + t * dx), py - (y0 + t * dy))
                self.blend(x, y, rgb, width / 2 + 0.5 - d)

    def poly(self, points, rgb):
        for y in range(self.h):
            for x in range(self.w):
                px, py = x + 0.5, y + 0.5
                inside = False
                j = len(points) - 1
                for i in range(len(points)):
                    xi, yi = points[i]
                    xj, yj = points[j]
                    if (yi > py) != (yj > py) and px < (xj - xi) * (py - yi) / (yj - yi) + xi:
                        inside = not inside
                    j = i
                if inside:
                    self.blend(x, y, rgb)

    def paste(self, other, ox, oy):
        for y in range(other.h):
            for x in range(other.w):
                r, g, b, a = other.px[y][x]
                self.blend(ox + x, oy + y, (r, g, b), a / 255.0)

    def mapped(self, fn):
        out = Canvas(self.w, self.h)
        out.px = [[fn(p) for p in row] for row in self.px]
        return out

    def save(self, name, folder=HERE):
        raw = b"".join(b"\0" + bytes(v for p in row for v in p) for row in self.px)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

        data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", self.w, self.h, 8, 6, 0, 0, 0))
        data += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
        with open(os.path.join(folder, name + ".png"), "wb") as f:
            f.write(data)


def grey(p):
    r, g, b, a = p
    v = int(0.3 * r + 0.59 * g + 0.11 * b)
    v = 150 + (v - 150) // 2
    return (v, v, v, a // 2 if a else 0)


def bright(p):
    r, g, b, a = p
    return (min(255, r + 40), min(255, g + 40), min(255, b + 40), a)


# Toolbar glyphs on a 32x32 cell.
def g_site_manager(c):
    for i, y in enumerate((5, 13, 21)):
        c.vgrad(6, y, 26, y + 7, (250, 252, 255), MID)
        c.frame(6, y, 26, y + 7, DARK)
        c.disc(10, y + 3.5, 1.3, (60, 180, 80))


def g_cut(c):
    c.line(10, 4, 20, 20, (70, 80, 100), 2.2)
    c.line(22, 4, 12, 20, (70, 80, 100), 2.2)
    c.disc(10, 24, 4.5, DARK, ring=1.8)
    c.disc(22, 24, 4.5, DARK, ring=1.8)


def g_copy(c):
    c.rect(5, 4, 19, 22, (255, 255, 255)); c.frame(5, 4, 19, 22, DARK)
    c.rect(12, 10, 27, 28, (255, 255, 255)); c.frame(12, 10, 27, 28, DARK)
    for y in (15, 18, 21, 24):
        c.rect(15, y, 24, y + 1, MID)


def g_paste(c):
    c.rect(6, 6, 24, 28, (205, 160, 95)); c.frame(6, 6, 24, 28, (140, 100, 50))
    c.rect(11, 3, 19, 8, (170, 170, 180)); c.frame(11, 3, 19, 8, (90, 90, 100))
    c.rect(14, 12, 28, 29, (255, 255, 255)); c.frame(14, 12, 28, 29, DARK)
    for y in (16, 19, 22, 25):
        c.rect(17, y, 25, y + 1, MID)


def folder(c, x0=3, y0=7, x1=29, y1=27):
    c.rect(x0, y0, x0 + 10, y0 + 4, (230, 180, 60))
    c.vgrad(x0, y0 + 3, x1, y1, (255, 214, 110), (230, 170, 50))
    c.frame(x0, y0 + 3, x1, y1, (170, 120, 30))


def g_explorer(c):
    folder(c)
    c.rect(8, 15, 24, 16, (255, 240, 200))


def g_navigator(c):
    c.disc(16, 16, 12.5, (250, 252, 255))
    c.disc(16, 16, 12.5, DARK, ring=2)
    c.poly([(16, 6), (19.5, 16), (16, 26), (12.5, 16)], (210, 60, 60))
    c.poly([(16, 16), (19.5, 16), (16, 26), (12.5, 16)], DARK)
    c.disc(16, 16, 1.6, (255, 255, 255))


def g_find(c):
    c.disc(13, 13, 8.5, (225, 238, 252))
    c.disc(13, 13, 8.5, DARK, ring=2.4)
    c.line(19, 19, 27, 27, (90, 70, 50), 4)


def g_find_result(c):
    c.rect(4, 4, 28, 28, (255, 255, 255)); c.frame(4, 4, 28, 28, DARK)
    c.rect(4, 4, 28, 9, MID)
    for y in (12, 17, 22):
        c.disc(8.5, y + 0.5, 1.6, (60, 180, 80))
        c.rect(12, y, 25, y + 1.5, DARK)


def g_transfers(c):
    c.poly([(10, 3), (17, 11), (13, 11), (13, 21), (7, 21), (7, 11), (3, 11)], (60, 170, 80))
    c.poly([(22, 29), (15, 21), (19, 21), (19, 11), (25, 11), (25, 21), (29, 21)], DARK)


GLYPHS = [g_site_manager, g_cut, g_copy, g_paste, g_explorer, g_navigator, g_find, g_find_result, g_transfers]


def toolbar():
    cells = []
    for draw in GLYPHS:
        c = Canvas(32, 32)
        draw(c)
        cells.append(c)
    for name, fn in (("Toolbar249", None), ("Toolbar250", bright), ("Toolbar251", grey)):
        strip = Canvas(32 * len(cells), 32)
        for i, cell in enumerate(cells):
            strip.paste(cell.mapped(fn) if fn else cell, 32 * i, 0)
        strip.save(name)
    bar = Canvas(8, 48)
    bar.vgrad(0, 0, 8, 48, (246, 249, 254), (200, 221, 247))
    bar.rect(0, 47, 8, 48, LIGHT)
    bar.save("toolbarH")


def tabs():
    small = {
        "Texplorer": g_explorer, "Tnavigator": g_navigator, "Ttransfers": g_transfers,
        "Tsite_manager": g_site_manager, "Tfind_res": g_find_result, "Tsearch": g_find,
    }
    for name, draw in small.items():
        big = Canvas(32, 32)
        draw(big)
        # 2x2 box filter down to 16x16.
        c = Canvas(16, 16)
        for y in range(16):
            for x in range(16):
                ps = [big.px[2 * y + j][2 * x + i] for j in (0, 1) for i in (0, 1)]
                a = sum(p[3] for p in ps)
                if a:
                    rgb = tuple(sum(p[k] * p[3] for p in ps) // a for k in range(3))
                    c.px[y][x] = rgb + (a // 4,)
        c.save(name + "_blue")
        c.mapped(grey).save(name + "_gray")


def checkers():
    for checked in "CU":
        for enabled in "ED":
            c = Canvas(13, 13)
            c.rect(0, 0, 13, 13, (255, 255, 255) if enabled == "E" else BG)
            c.frame(0, 0, 13, 13, DARK if enabled == "E" else GREY)
            if checked == "C":
                colour = DARK if enabled == "E" else GREY
                c.line(3, 6.5, 5.5, 9.5, colour, 2)
                c.line(5.5, 9.5, 10, 3.5, colour, 2)
            c.save("Checker" + checked + enabled)
            r = Canvas(13, 13)
            r.disc(6.5, 6.5, 6, (255, 255, 255) if enabled == "E" else BG)
            r.disc(6.5, 6.5, 6, DARK if enabled == "E" else GREY, ring=1.2)
            if checked == "C":
                r.disc(6.5, 6.5, 2.8, DARK if enabled == "E" else GREY)
            r.save("Radio" + checked + enabled)


def scroll_arrows():
    def arrow(points, name, w, h):
        c = Canvas(w, h)
        c.vgrad(0, 0, w, h, PALE, HILITE)
        c.frame(0, 0, w, h, LIGHT)
        c.poly(points, DARK)
        c.save(name)
    arrow([(3.5, 8.5), (7.5, 4), (11.5, 8.5)], "VScrollTop", 15, 13)
    arrow([(3.5, 4.5), (7.5, 9), (11.5, 4.5)], "VScrollBottom", 15, 13)
    arrow([(8.5, 3.5), (4, 7.5), (8.5, 11.5)], "HScrollLeft", 13, 15)
    arrow([(4.5, 3.5), (9, 7.5), (4.5, 11.5)], "HScrollRight", 13, 15)


def nav_buttons():
    def draw_back(c):
        c.poly([(4, 12), (12, 4), (12, 9), (20, 9), (20, 15), (12, 15), (12, 20)], DARK)

    def draw_forward(c):
        c.poly([(20, 12), (12, 4), (12, 9), (4, 9), (4, 15), (12, 15), (12, 20)], DARK)

    def draw_up(c):
        c.poly([(12, 3), (20, 11), (15, 11), (15, 20), (9, 20), (9, 11), (4, 11)], DARK)

    def draw_go(c):
        c.poly([(5, 5), (19, 12), (5, 19), (8, 12)], (60, 170, 80))

    def draw_refresh(c):
        c.disc(12, 12, 8, (60, 170, 80), ring=2.6)
        c.rect(12, 2, 22, 12, (0, 0, 0), 0)
        c.poly([(13, 1), (19, 5), (13, 9)], (60, 170, 80))

    def draw_stop(c):
        pts = [(12 + 9 * math.cos(math.pi / 8 + i * math.pi / 4), 12 + 9 * math.sin(math.pi / 8 + i * math.pi / 4))
               for i in range(8)]
        c.poly(pts, (210, 60, 60))
        c.line(8.5, 8.5, 15.5, 15.5, (255, 255, 255), 2.2)
        c.line(15.5, 8.5, 8.5, 15.5, (255, 255, 255), 2.2)

    def draw_open(c):
        big = Canvas(32, 32)
        folder(big)
        for y in range(24):
            for x in range(24):
                c.px[y][x] = big.px[int(y * 32 / 24)][int(x * 32 / 24)]

    drawings = {"BUTTON_BACK": draw_back, "BUTTON_FORWARD": draw_forward, "BUTTON_UP": draw_up,
                "BUTTON_GO": draw_go, "BUTTON_REFRESH": draw_refresh, "BUTTON_STOP": draw_stop,
                "OPEN_FILE": draw_open}
    for name, draw in drawings.items():
        for state, top, bottom, edge in (("U", (250, 252, 255), PALE, LIGHT), ("H", PALE, HILITE, MID),
                                         ("D", HILITE, MID, DARK)):
            c = Canvas(24, 24)
            c.vgrad(0, 0, 24, 24, top, bottom)
            c.frame(0, 0, 24, 24, edge)
            glyph = Canvas(24, 24)
            draw(glyph)
            c.paste(glyph, 1 if state == "D" else 0, 1 if state == "D" else 0)
            c.save(name + state)
        c = Canvas(24, 24)
        c.vgrad(0, 0, 24, 24, (250, 252, 255), PALE)
        c.frame(0, 0, 24, 24, LIGHT)
        glyph = Canvas(24, 24)
        draw(glyph)
        c.paste(glyph.mapped(grey), 0, 0)
        c.save(name + "DIS")


def draw_program_icon(size):
    k = size / 48.0
    c = Canvas(size, size)
    c.disc(24 * k, 24 * k, 22 * k, DARK)
    c.disc(24 * k, 24 * k, 19 * k, MID)
    c.poly([(x * k, y * k) for x, y in [(24, 38), (12, 24), (19, 24), (19, 10), (29, 10), (29, 24), (36, 24)]],
           (255, 255, 255))
    return c


def program_icon():
    draw_program_icon(48).save("Korvalo")


# The desktop's icon theme sizes for the Debian package (packaging/icons/hicolor/).
DESKTOP_ICON_SIZES = (16, 22, 24, 32, 48, 64, 128, 256)


def desktop_icons():
    for size in DESKTOP_ICON_SIZES:
        folder = os.path.join(HERE, "..", "..", "packaging", "icons", "hicolor", "%dx%d" % (size, size), "apps")
        os.makedirs(folder, exist_ok=True)
        draw_program_icon(size).save("korvalo", folder)


if __name__ == "__main__":
    toolbar()
    tabs()
    checkers()
    scroll_arrows()
    nav_buttons()
    program_icon()
    desktop_icons()
