#!/usr/bin/env python3
"""The reader program under a private X display with a window manager (run through
tests/support/xdisplay --openbox): the screenshot mode, the start-size rules, one instance per
user (a second start hands its document over and raises the window), the exit path on SIGTERM.
usage: program_test.py OVPDF PDFPROBE"""
import json, os, shutil, signal, struct, subprocess, sys, tempfile, time, zlib

ovpdf, pdfprobe = sys.argv[1:3]
samples = tempfile.mkdtemp()
subprocess.run([pdfprobe, 'samples', samples], check=True, capture_output=True)
pdf = os.path.join(samples, 'SampleLibrary', 'Orvane_PDF_User_Guide.pdf')
other = os.path.join(samples, 'other guide.pdf')
shutil.copyfile(pdf, other)
TITLES = ('Orvane PDF', '奥凡 PDF')


def png_pixels(path):
    """(width, height, rows of RGBA bytes) of an 8-bit RGBA or RGB PNG."""
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'not a PNG'
    pos, idat = 8, b''
    while pos < len(data):
        length, kind = struct.unpack('>I4s', data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b'IHDR':
            width, height, depth, color = struct.unpack('>IIBB', body[:10])
        elif kind == b'IDAT':
            idat += body
        pos += 12 + length
    assert depth == 8 and color in (2, 6), (depth, color)
    bpp = 4 if color == 6 else 3
    raw, stride, rows, prev = zlib.decompress(idat), width * bpp, [], bytearray(width * bpp)
    for y in range(height):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - bpp] if x >= bpp else 0
            b, c = prev[x], prev[x - bpp] if x >= bpp else 0
            if f == 1: line[x] = (line[x] + a) & 255
            elif f == 2: line[x] = (line[x] + b) & 255
            elif f == 3: line[x] = (line[x] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line) if bpp == 4 else bytes(b for i in range(width) for b in line[i*3:i*3+3] + b'\xff'))
        prev = line
    return width, height, rows


class Scratch:
    """A fresh home with its own data and runtime folders for one run of the program."""
    def __init__(self):
        self.dir = tempfile.mkdtemp()
        for sub in ('data', 'config', 'cache', 'runtime'):
            os.makedirs(os.path.join(self.dir, sub), mode=0o700)
        self.env = dict(os.environ, HOME=self.dir, XDG_DATA_HOME=self.path('data'),
                        XDG_CONFIG_HOME=self.path('config'), XDG_CACHE_HOME=self.path('cache'),
                        XDG_RUNTIME_DIR=self.path('runtime'), ASAN_OPTIONS='detect_leaks=0')

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def config(self):
        with open(self.path('data', 'OVPDF', 'ovpdf_config.json'), encoding='utf-8') as f:
            return json.load(f)

    def write_config(self, **values):
        os.makedirs(self.path('data', 'OVPDF'), mode=0o700, exist_ok=True)
        with open(self.path('data', 'OVPDF', 'ovpdf_config.json'), 'w', encoding='utf-8') as f:
            json.dump(values, f)

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def until(predicate, seconds, what):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError('timed out waiting for ' + what)


def window_id():
    for title in TITLES:
        r = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', '^' + title + '$'], capture_output=True,
                           text=True)
        ids = r.stdout.split()
        if ids:
            return ids[-1]
    return None


def opaque_region(win):
    """The window's _NET_WM_OPAQUE_REGION as a tuple of numbers, () when it has none."""
    r = subprocess.run(['xprop', '-id', win, '_NET_WM_OPAQUE_REGION'], capture_output=True, text=True)
    _, _, values = r.stdout.partition('=')
    return tuple(int(v) for v in values.replace(',', ' ').split() if v.isdigit())


def is_hidden(win):
    r = subprocess.run(['xprop', '-id', win, '_NET_WM_STATE'], capture_output=True, text=True)
    return '_NET_WM_STATE_HIDDEN' in r.stdout


def check_shot():
    s = Scratch()
    try:
        shot = s.path('s.png')
        r = subprocess.run([ovpdf, '--shot', shot, pdf], env=s.env, capture_output=True, timeout=120)
        assert r.returncode == 0, r.stderr.decode(errors='replace')
        width, height, rows = png_pixels(shot)
        assert (width, height) == (1200, 780), (width, height)
        # The capture waits for the first page: its paper (near white) and its text (dark) are on
        # the stage, in the middle of the window.
        middle = [rows[y][x * 4:x * 4 + 3] for y in range(200, 700, 4) for x in range(300, 900, 4)]
        paper = sum(1 for p in middle if min(p) > 230)
        ink = sum(1 for p in middle if max(p) < 90 and p != bytes.fromhex('0b1120'))
        assert paper > len(middle) // 4 and ink > 20, (paper, ink, len(middle))
        # The title bar above the tabs, away from the buttons.
        for x in (300, 700, 900):
            assert rows[2][x * 4:x * 4 + 3] == bytes.fromhex('0b1120'), (x, rows[2][x * 4:x * 4 + 3].hex())
        # Screenshot mode neither takes the instance lock nor saves the window size.
        assert not os.path.exists(s.path('runtime', 'OrvanePDF_SingleInstance_Mutex_v1.lock'))
        # A saved size inside the start range is used; one below it starts 1200 x 780.
        for saved, expected in (((900, 600), (900, 600)), ((700, 600), (1200, 600)), ((900, 450), (900, 780))):
            s.write_config(window_width=saved[0], window_height=saved[1], window_maximized=True)
            r = subprocess.run([ovpdf, '--shot', shot, pdf], env=s.env, capture_output=True, timeout=120)
            assert r.returncode == 0, r.stderr.decode(errors='replace')
            assert png_pixels(shot)[:2] == expected, (saved, png_pixels(shot)[:2])
            assert s.config()['window_width'] == saved[0]  # not written back
    finally:
        s.close()


def check_no_display():
    s = Scratch()
    try:
        env = {k: v for k, v in s.env.items() if k not in ('DISPLAY', 'WAYLAND_DISPLAY')}
        for lang, text in (('C', 'cannot open the display'), ('zh_CN.UTF-8', '无法打开显示')):
            env.update(LANG=lang, LC_ALL=lang)
            r = subprocess.run([ovpdf, pdf], env=env, capture_output=True, timeout=60)
            assert r.returncode == 2, (lang, r.returncode)
            assert text in r.stderr.decode(errors='replace'), r.stderr.decode(errors='replace')
    finally:
        s.close()


def check_single_instance_and_exit_path():
    s = Scratch()
    first = subprocess.Popen([ovpdf], env=s.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        win = until(window_id, 60, 'the first window')
        until(lambda: os.path.exists(s.path('runtime', 'OrvanePDF_SingleInstance_Mutex_v1.sock')), 60, 'the socket')
        assert oct(os.stat(s.path('runtime', 'OrvanePDF_SingleInstance_Mutex_v1.sock')).st_mode & 0o777) == '0o600'
        subprocess.run(['xdotool', 'windowminimize', '--sync', win], check=True, timeout=30)
        until(lambda: is_hidden(win), 30, 'the window to be minimised')
        second = subprocess.run([ovpdf, other], env=s.env, capture_output=True, timeout=60)
        assert second.returncode == 0, second.stderr.decode(errors='replace')
        assert first.poll() is None, 'the first instance ended'
        states = s.path('data', 'OVPDF', 'ovpdf_filestates.json')
        name = os.path.basename(other)
        until(lambda: os.path.exists(states) and name in open(states, encoding='utf-8').read(), 60,
              'the handed-over document in the first instance')
        until(lambda: not is_hidden(win), 30, 'the window to come back')
        assert len([w for t in TITLES for w in subprocess.run(['xdotool', 'search', '--name', '^' + t + '$'],
                    capture_output=True, text=True).stdout.split()]) == 1, 'a second window appeared'

        # The exit path on SIGTERM saves the size the window has. The X server reports a new
        # geometry as soon as the window manager has configured the window, before the program has
        # laid itself out at that size; the program saves the size it last laid out, so the signal
        # waits for that. GTK sets the window's opaque region to the size it has just allocated
        # (in the same step that hands the program its new size).
        subprocess.run(['xdotool', 'windowsize', '--sync', win, '1000', '700'], check=True, timeout=30)
        until(lambda: opaque_region(win) == (0, 0, 1000, 700), 30, 'the program to lay itself out at 1000x700')
        first.send_signal(signal.SIGTERM)
        assert first.wait(timeout=60) == 0
        config = s.config()
        assert (config['window_width'], config['window_height']) == (1000, 700), config
        assert not os.path.exists(s.path('runtime', 'OrvanePDF_SingleInstance_Mutex_v1.sock'))
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
        s.close()


try:
    check_no_display()
    check_shot()
    check_single_instance_and_exit_path()
finally:
    shutil.rmtree(samples, ignore_errors=True)
print('ok')
