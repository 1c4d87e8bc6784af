#!/usr/bin/env python3
"""Plays tests/app/transcripts/read_annotate_save.jsonl through ovpdf-bridge-host on a real PDF
and checks the answers; the incrementally saved copy must pass qpdf --check and begin with the
original's bytes. usage: transcript_test.py BRIDGE_HOST PDF"""
import json, os, shutil, subprocess, sys, tempfile

host, source = sys.argv[1], sys.argv[2]
if not os.path.isfile(source):
    print('SKIPPED: the shared corpus file %s is absent' % source)
    sys.exit(77)
here = os.path.dirname(os.path.abspath(__file__))
PREFIX = 'window.__velmorRecv(JSON.parse('


def replies(output):
    """id -> (kind, result or error) from the host's {"script":...} lines; every line is JSON."""
    out = {}
    for line in output.splitlines():
        entry = json.loads(line)
        script = entry.get('script', '')
        if script.startswith(PREFIX) and script.endswith('))'):
            message = json.loads(json.loads(script[len(PREFIX):-2]))
            out[message['id']] = (message['t'], message.get('r', message))
    return out


with tempfile.TemporaryDirectory() as scratch:
    shutil.copyfile(source, os.path.join(scratch, 'in.pdf'))
    env = dict(os.environ, HOME=scratch, XDG_DATA_HOME=os.path.join(scratch, 'data'),
               XDG_CONFIG_HOME=os.path.join(scratch, 'config'), XDG_CACHE_HOME=os.path.join(scratch, 'cache'))
    with open(os.path.join(here, 'transcripts', 'read_annotate_save.jsonl'), encoding='utf-8') as f:
        transcript = f.read().replace('@DIR@', scratch)
    run = subprocess.run([host], input=transcript.encode(), capture_output=True, env=env, timeout=300)
    if run.returncode != 0:
        sys.exit('bridge host failed: %d %s' % (run.returncode, run.stderr.decode(errors='replace')))
    got = replies(run.stdout.decode())
    for i in range(1, 7):
        assert i in got and got[i][0] == 'res', 'request %d: %r' % (i, got.get(i))
    opened, rendered, added, listed, saved, state = (got[i][1] for i in range(1, 7))
    assert opened['ok'] and opened['doc_id'] == 'doc_101' and opened['page_count'] >= 1, opened
    assert rendered['ok'] and rendered['page_no'] == 1 and rendered['svg'].lstrip().startswith('<'), rendered.keys()
    assert state['ok'] and state['app_id'] == 'ovpdf' and [t['doc_id'] for t in state['open_tabs']] == ['doc_101']
    for key in ('config', 'file_states', 'favorites', 'passwords', 'samples', 'official_url_zh'):
        assert key in state, key
    assert any(s['file_path'].endswith('/in.pdf') for s in state['file_states']), state['file_states']

    assert added.get('ok') and saved.get('ok'), (added, saved)
    assert listed['ok'] and len(listed['annotations']) >= 1, listed
    copy = os.path.join(scratch, 'copy.pdf')
    check = subprocess.run(['qpdf', '--check', copy], capture_output=True)
    assert check.returncode == 0, check.stdout.decode() + check.stderr.decode()
    size = os.path.getsize(source)
    assert subprocess.run(['cmp', '-n', str(size), source, copy]).returncode == 0, 'copy does not begin with the original'
print('ok')
