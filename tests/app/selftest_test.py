#!/usr/bin/env python3
"""The program's --selftest, run as a script would: the report file and its forms on the command
line, the exit code, the private temporary folder (gone afterwards, one per run), a temporary
folder that cannot be made, and a temporary folder too small for the samples (a tmpfs mounted
inside `unshare -rm`: permissions cannot stand in for a full disk, since tests may run as root).
usage: selftest_test.py OVPDF"""
import os, re, shutil, subprocess, sys, tempfile

ovpdf = sys.argv[1]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAIL:', what)


def run(args, tmpdir, cwd, wrap=None):
    env = dict(os.environ, TMPDIR=tmpdir)
    command = (wrap or []) + [ovpdf] + args
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)


def report_lines(text):
    return [line for line in text.splitlines() if line.startswith(('[PASS] ', '[FAIL] '))]


def logged_report(stdout):
    """The report lines as logged with the tag VTest."""
    lines = []
    for line in stdout.splitlines():
        match = re.match(r'\[[^]]*\]\[T:\d+\]\[I\]\[VTest\] (.*) \(PDFBridge:\d+\)$', line)
        if match:
            lines.append(match.group(1))
    return lines


work = tempfile.mkdtemp()
try:
    tmp = os.path.join(work, 'tmp')
    os.mkdir(tmp)

    # A named report: 21 passing checks, the summary, exit code 0, and the folder removed.
    cwd = os.path.join(work, 'named')
    os.mkdir(cwd)
    r = run(['--selftest=r.txt'], tmp, cwd)
    check(r.returncode == 0, 'named report: exit code %d\n%s%s' % (r.returncode, r.stdout, r.stderr))
    report = open(os.path.join(cwd, 'r.txt'), encoding='utf-8').read() if os.path.exists(
        os.path.join(cwd, 'r.txt')) else ''
    lines = report_lines(report)
    check(len(lines) == 21 and all(l.startswith('[PASS] ') for l in lines), 'named report: 21 passes\n' + report)
    check(report.endswith('SUMMARY: passed=21 failed=0\n'), 'named report: summary\n' + report)
    check(logged_report(r.stdout) == report.splitlines(), 'named report: the log carries the report\n' + r.stdout)
    check(os.listdir(tmp) == [], 'named report: temporary folder left: %s' % os.listdir(tmp))

    # "--selftest=" writes no file but logs the report.
    cwd = os.path.join(work, 'empty')
    os.mkdir(cwd)
    r = run(['--selftest='], tmp, cwd)
    check(r.returncode == 0, 'no report: exit code %d' % r.returncode)
    check(os.listdir(cwd) == [], 'no report: files written: %s' % os.listdir(cwd))
    logged = logged_report(r.stdout)
    check(len(logged) == 22 and logged[-1] == 'SUMMARY: passed=21 failed=0', 'no report: log\n' + r.stdout)

    # "--selftest" followed by a dash argument writes the default report.
    cwd = os.path.join(work, 'default')
    os.mkdir(cwd)
    r = run(['--selftest', '-x'], tmp, cwd)
    check(r.returncode == 0 and os.listdir(cwd) == ['ovpdf_selftest.txt'],
          'default report: exit %d, files %s' % (r.returncode, os.listdir(cwd)))

    # Two runs at once, sharing one temporary folder: each makes its own and both pass.
    cwd = os.path.join(work, 'together')
    os.mkdir(cwd)
    env = dict(os.environ, TMPDIR=tmp)
    both = [subprocess.Popen([ovpdf, '--selftest=%s.txt' % name], cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL) for name in ('a', 'b')]
    codes = [p.wait(timeout=600) for p in both]
    check(codes == [0, 0], 'two runs: exit codes %s' % codes)
    for name in ('a', 'b'):
        path = os.path.join(cwd, name + '.txt')
        text = open(path, encoding='utf-8').read() if os.path.exists(path) else ''
        check(text.endswith('SUMMARY: passed=21 failed=0\n'), 'two runs: report %s\n%s' % (name, text))
    check(os.listdir(tmp) == [], 'two runs: temporary folders left: %s' % os.listdir(tmp))

    # A temporary folder that does not exist: exit code 1, nothing written, nothing run.
    cwd = os.path.join(work, 'missing')
    os.mkdir(cwd)
    r = run(['--selftest=r.txt'], os.path.join(work, 'no', 'such'), cwd)
    check(r.returncode == 1, 'missing folder: exit code %d' % r.returncode)
    check(os.listdir(cwd) == [] and not logged_report(r.stdout), 'missing folder: report written or logged')

    # A temporary folder on a tmpfs too small for the samples: every check still reported, the
    # exit code the number of failures.
    unshare = shutil.which('unshare')
    probe = subprocess.run([unshare, '-rm', 'true'], capture_output=True) if unshare else None
    if not probe or probe.returncode != 0:
        print('SKIPPED: unshare -rm is not available here; the full-disk case did not run')
    else:
        cwd = os.path.join(work, 'full')
        small = os.path.join(work, 'small')
        os.mkdir(cwd)
        os.mkdir(small)
        script = 'mount -t tmpfs -o size=16k tmpfs "$1" && shift && exec "$@"'
        r = run(['--selftest=' + os.path.join(cwd, 'r.txt')], small, cwd,
                wrap=[unshare, '-rm', 'sh', '-c', script, 'sh', small])
        report = open(os.path.join(cwd, 'r.txt'), encoding='utf-8').read() if os.path.exists(
            os.path.join(cwd, 'r.txt')) else ''
        lines = report_lines(report)
        failed = sum(1 for l in lines if l.startswith('[FAIL] '))
        check(len(lines) == 21, 'full disk: %d checks reported\n%s' % (len(lines), report))
        check(failed > 0 and r.returncode == failed, 'full disk: exit %d, %d failed' % (r.returncode, failed))
        check(report.endswith('SUMMARY: passed=%d failed=%d\n' % (21 - failed, failed)), 'full disk: summary')
finally:
    shutil.rmtree(work, ignore_errors=True)

print('%d failure(s)' % len(failures))
sys.exit(1 if failures else 0)
