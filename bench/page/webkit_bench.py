#!/usr/bin/env python3
"""The reader's page in its own engine: the real program (`ovpdf --automation DOCUMENT`) under
WebKitWebDriver, measured with the same in-page code as the Chromium run (measure.js):
first page and page turns over the corpus (the same files as chromium_bench.mjs), the
1,000-page document, and the CPU the program's process tree spends idle with a document shown.
Needs a display (scripts/bench provides one).

usage: webkit_bench.py OVPDF
       webkit_bench.py --stage-ops OVPDF [FILE]
The second form runs the stage operations of stage_ops.mjs (open, layout, zoom, fit, colour
mode, rotation, redraw, tab switch; bench.stageOps in measure.js) on a long document (the R
reference manual by default) in the program's own engine.
Environment: OVPDF_SHARED_DIR (../shared), OVPDF_BENCH_FILES (24), OVPDF_BENCH_TURNS (6),
OVPDF_BENCH_SETTLE_SECONDS (20), OVPDF_BENCH_IDLE_SECONDS (30). The last line of output is
"BENCH_JSON {...}"; a missing driver or selenium gives {"skipped": reason}.
"""
import json, math, os, shutil, subprocess, sys, tempfile, time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, 'tests', 'page'))
MEASURE = open(os.path.join(HERE, 'measure.js'), encoding='utf-8').read()
MAX_BYTES = 20 << 20


def skip(reason):
    print('SKIPPED: ' + reason)
    print('BENCH_JSON ' + json.dumps({'skipped': reason}))
    sys.exit(0)


try:
    import smoke_webkit
except SystemExit:
    skip('WebKitWebDriver or python3-selenium is missing (scripts/bootstrap test)')


def corpus_files(folder, count):
    """As corpusFiles in common.mjs: every PDF up to 20 MiB, sorted, count spread evenly."""
    found = []
    for base, _, names in os.walk(folder):
        for name in names:
            p = os.path.join(base, name)
            if p.lower().endswith('.pdf') and os.path.isfile(p) and os.path.getsize(p) <= MAX_BYTES:
                found.append(p)
    # JavaScript's default sort compares UTF-16 code units; for these ASCII paths, bytes agree.
    found.sort()
    if len(found) <= count:
        return found
    return [found[(i * len(found)) // count] for i in range(count)]


def summary(values):
    v = sorted(x for x in values if x is not None and math.isfinite(x))
    if not v:
        return {'n': 0}
    rank = lambda p: v[min(len(v) - 1, max(0, math.ceil(p / 100 * len(v)) - 1))]
    r = lambda x: round(x, 1)
    return {'n': len(v), 'p50': r(rank(50)), 'p95': r(rank(95)), 'mean': r(sum(v) / len(v))}


def make_long_pdf(folder, pages):
    from reportlab.pdfgen import canvas
    path = os.path.join(folder, 'long-%d.pdf' % pages)
    c = canvas.Canvas(path)
    for i in range(pages):
        c.setFont('Helvetica', 24)
        c.drawString(72, 700, 'Page %d' % (i + 1))
        c.showPage()
    c.save()
    return path


def tree_ticks(root):
    """utime + stime (clock ticks) of root and all its descendants, from /proc."""
    parents, ticks = {}, {}
    for entry in os.listdir('/proc'):
        if not entry.isdigit():
            continue
        try:
            with open('/proc/%s/stat' % entry) as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(')') + 2:].split()
        parents[int(entry)] = int(fields[1])
        ticks[int(entry)] = int(fields[11]) + int(fields[12])
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += ticks.get(pid, 0)
        todo.extend(child for child, parent in parents.items() if parent == pid)
    return total


def run(s, script, *args):
    """An async call of the page: script is an expression giving a promise, with args as a[i]."""
    return s.driver.execute_async_script(
        'var a = arguments, done = a[a.length - 1];'
        'Promise.resolve().then(function () { return ' + script + '; })'
        '.then(done, function (e) { done({ok: false, error: String(e && e.message || e)}); });', *args)


def stage_ops(program, path):
    """bench.stageOps on one document, the program started on a small second one."""
    other = '/usr/share/R/doc/manual/R-data.pdf'
    if not os.path.exists(path):
        skip('%s is missing (Debian package r-doc-pdf)' % path)
    start_with = other if os.path.exists(other) else path
    smoke = smoke_webkit.Smoke(program, start_with)
    try:
        smoke.start()
        smoke.driver.set_script_timeout(600)
        smoke.wait_for('the document tab', 'return /^doc_/.test(G.activeTabId)')
        smoke.js(MEASURE)
        # The tab the program opened with is the one the tab switch goes to.
        r = run(smoke, '__bench.stageOps(a[0], null).then(function (r) {'
                ' var mine = G.activeTabId, t0;'
                ' return __bench.idle().then(function () {'
                '  var tabs = docOrder.filter(function (k) { return k !== mine; });'
                '  if (!tabs.length) return r;'
                '  t0 = performance.now(); activateTab(tabs[0]);'
                '  return new Promise(function (ok) { requestAnimationFrame(function () { requestAnimationFrame(ok); }); })'
                '   .then(function () { r.tab_switch = performance.now() - t0; return r; });'
                ' }); })', path)
    finally:
        smoke.close()
    result = {'engine': 'webkit', 'file': os.path.basename(path),
              'ms': {k: (round(v, 1) if isinstance(v, (int, float)) and not isinstance(v, bool) else v)
                     for k, v in (r or {}).items()}}
    print(json.dumps(result, indent=1))
    print('BENCH_JSON ' + json.dumps(result))
    return 0


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == '--stage-ops':
        return stage_ops(os.path.abspath(sys.argv[2]),
                         sys.argv[3] if len(sys.argv) > 3 else '/usr/share/R/doc/manual/fullrefman.pdf')
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    program = os.path.abspath(sys.argv[1])
    shared = os.environ.get('OVPDF_SHARED_DIR') or os.path.join(ROOT, '..', 'shared')
    files = corpus_files(os.path.join(shared, 'corpus', 'pdf'), int(os.environ.get('OVPDF_BENCH_FILES', 24)))
    turns_per_file = int(os.environ.get('OVPDF_BENCH_TURNS', 6))
    settle = float(os.environ.get('OVPDF_BENCH_SETTLE_SECONDS', 20))
    idle = float(os.environ.get('OVPDF_BENCH_IDLE_SECONDS', 30))
    work = tempfile.mkdtemp(prefix='ovpdf-bench-webkit-')
    long_pdf = make_long_pdf(work, 1000)
    smoke = smoke_webkit.Smoke(program, long_pdf)
    first, turns, paint, request, replies = [], [], [], [], []
    result = {'engine': 'webkit', 'files': len(files)}
    try:
        smoke.start()
        smoke.driver.set_script_timeout(300)
        smoke.wait_for('the document tab', 'return /^doc_/.test(G.activeTabId)')
        smoke.js(MEASURE)
        run(smoke, '__bench.close()')
        for path in files:
            r = run(smoke, '__bench.openFirst(a[0]).then(function (r) { return __bench.idle().then(function () { return r; }); })', path)
            if not r.get('ok'):
                continue
            first.append(r['ms'])
            for n in range(2, min(r['pages'], turns_per_file + 1) + 1):
                t = run(smoke, '__bench.turn(a[0]).then(function (r) { return __bench.idle().then(function () { return r; }); })', n)
                turns.append(t['ms'])
                paint.append(t.get('paint'))
                request.append(t.get('request'))
                if t.get('bytes'):
                    replies.append(t['bytes'])
            run(smoke, '__bench.close()')
        long = run(smoke, '__bench.scrollToEnd(a[0])', long_pdf)
        trips = run(smoke, '__bench.roundTrips(a[0])', 50)
        result['ours'] = {'first': summary(first), 'turn': summary(turns), 'request': summary(request),
                          'round_trip': summary(trips),
                          'paint': summary(paint), 'reply_bytes': summary(replies), 'long': long}
        # Idle: the long document stays open on its last page; the engine's start-up work dies down
        # first, then the whole tree (program, web and network processes) is measured.
        pids = smoke.program_pids()
        if pids:
            time.sleep(settle)
            hz = os.sysconf('SC_CLK_TCK')
            before, began = sum(tree_ticks(p) for p in pids), time.monotonic()
            time.sleep(idle)
            spent = sum(tree_ticks(p) for p in pids) - before
            result['idle_cpu_percent'] = round(100.0 * spent / hz / (time.monotonic() - began), 2)
    finally:
        smoke.close()
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps(result, indent=1))
    print('BENCH_JSON ' + json.dumps(result))
    return 0


if __name__ == '__main__':
    sys.exit(main())
