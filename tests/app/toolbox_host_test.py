#!/usr/bin/env python3
"""Every tool-box operation once through ovpdf-bridge-host, as the page asks for it: the bridge
method, the scripted output dialog (none for "diff" and "verify_sig"), the worker, the reply. The
files written are checked with reference tools: qpdf --check for every PDF, pdfinfo page counts,
qpdf --show-encryption, pdftotext for the watermark and the Markdown text, unzip -t for the office
package. usage: toolbox_host_test.py BRIDGE_HOST"""
import json, os, shutil, subprocess, sys, tempfile

host = sys.argv[1]
for tool in ('qpdf', 'pdfinfo', 'pdftotext', 'unzip'):
    if not shutil.which(tool):
        print('SKIPPED: %s is not installed' % tool)
        sys.exit(77)
PREFIX = 'window.__velmorRecv(JSON.parse('
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print('FAIL:', what)


def make_pdf(path, pages):
    script = ('import sys\nfrom reportlab.lib.pagesizes import A4\nfrom reportlab.pdfgen import canvas\n'
              'c = canvas.Canvas(sys.argv[1], pagesize=A4, invariant=1)\n'
              'for text in sys.argv[2:]:\n'
              '    c.setFont("Helvetica", 14)\n'
              '    for i, line in enumerate(text.split("/")):\n'
              '        c.drawString(72, 760 - 20 * i, line)\n'
              '    c.showPage()\n'
              'c.save()\n')
    subprocess.run(['/usr/bin/python3', '-c', script, path] + pages, check=True)


def pages(pdf):
    out = subprocess.run(['pdfinfo', pdf], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith('Pages:'):
            return int(line.split()[1])
    return -1


def text(pdf, *extra):
    return subprocess.run(['pdftotext', '-enc', 'UTF-8', *extra, pdf, '-'], capture_output=True,
                          text=True).stdout


def qpdf_ok(pdf, password=None):
    args = ['qpdf', '--check'] + (['--password=' + password] if password else []) + [pdf]
    run = subprocess.run(args, capture_output=True, text=True)
    return run.returncode == 0, run.stdout + run.stderr


with tempfile.TemporaryDirectory() as d:
    def p(name):
        return os.path.join(d, name)

    make_pdf(p('a.pdf'), ['Quarterly report/alpha section', 'Contact: ops@example.com/Budget table',
                          'Closing notes/the lighthouse'])
    make_pdf(p('b.pdf'), ['Second file page one', 'Second file page two'])
    os.mkdir(p('batch'))
    env = dict(os.environ, HOME=d, XDG_DATA_HOME=p('data'), XDG_CONFIG_HOME=p('config'),
               XDG_CACHE_HOME=p('cache'))

    # (method, arguments, dialog answer or None, name)
    calls = [
        ('pdf.toolboxMerge', {'input_paths': p('a.pdf') + '|' + p('b.pdf')}, p('merged.pdf'), 'merge'),
        ('pdf.toolboxSplit', {'input_path': p('a.pdf'), 'page_range': '2-3'}, p('split.pdf'), 'split'),
        ('pdf.toolboxWatermark', {'input_path': p('a.pdf'), 'watermark_text': 'HOSTMARK'}, p('wm.pdf'),
         'watermark'),
        ('pdf.toolboxEncrypt', {'input_path': p('a.pdf'), 'user_password': 'u-4471', 'owner_password': 'o-9012'},
         p('enc.pdf'), 'encrypt'),
        ('pdf.toolboxExport', {'input_path': p('a.pdf'), 'export_format': 'txt', 'page_no': 0}, p('a.txt'),
         'export'),
        ('pdf.toolboxRepair', {'input_path': p('a.pdf')}, p('repaired.pdf'), 'repair'),
        ('pdf.toolboxCreateFromMarkdown', {'title': 'Notes', 'author': 'Host', 'markdown_text':
                                           '# Harbour plan\n\nThe *tide* table follows.\n'}, p('md.pdf'), 'md2pdf'),
        ('pdf.toolboxRunPro', {'op': 'pdf_to_office', 'input_path': p('a.pdf'), 'target_format': 'docx'},
         p('a.docx'), 'pdf_to_office'),
        ('pdf.toolboxRunPro', {'op': 'compress', 'input_path': p('a.pdf'), 'quality_preset': 'balanced'},
         p('small.pdf'), 'compress'),
        ('pdf.toolboxRunPro', {'op': 'esign', 'input_path': p('a.pdf'), 'sign_mode': 'seal', 'seal_text': 'OK',
                               'signer_name': 'Host'}, p('sealed.pdf'), 'esign'),
        ('pdf.toolboxRunPro', {'op': 'verify_sig', 'input_path': p('a.pdf')}, None, 'verify_sig'),
        ('pdf.toolboxRunPro', {'op': 'redact', 'input_path': p('a.pdf'), 'keywords': 'lighthouse'},
         p('redacted.pdf'), 'redact'),
        ('pdf.toolboxRunPro', {'op': 'diff', 'path_a': p('a.pdf'), 'path_b': p('b.pdf')}, None, 'diff'),
        ('pdf.toolboxRunPro', {'op': 'batch', 'input_paths': p('a.pdf') + '\n' + p('b.pdf'),
                               'batch_action': 'watermark', 'param1': 'BATCHMARK'}, p('batch'), 'batch'),
        ('pdf.toolboxRunPro', {'op': 'invoice_nup', 'input_paths': p('a.pdf') + '|' + p('b.pdf'),
                               'layout_mode': '2up'}, p('nup.pdf'), 'invoice_nup'),
        ('pdf.toolboxRunPro', {'op': 'organize', 'input_path': p('a.pdf'), 'page_order': '3,1'},
         p('organized.pdf'), 'organize'),
        ('pdf.toolboxRunPro', {'op': 'ocr', 'input_path': p('a.pdf'), 'page_range': '1'}, p('ocr.pdf'), 'ocr'),
        ('pdf.toolboxRunPro', {'op': 'edit_content', 'input_path': p('a.pdf'), 'page_no': 1,
                               'find_text': 'Quarterly', 'replace_text': 'Annual'}, p('edited.pdf'),
         'edit_content'),
    ]
    lines = []
    for i, (method, arguments, answer, _) in enumerate(calls, 1):
        if answer is not None:
            lines.append('answer ' + answer)
        lines.append(json.dumps({'t': 'req', 'id': i, 'm': method, 'a': arguments}))
        lines.append('wait')
    lines.append('quit')
    run = subprocess.run([host], input='\n'.join(lines) + '\n', capture_output=True, text=True, env=env,
                         timeout=600)
    check(run.returncode == 0, 'bridge host exit %d: %s' % (run.returncode, run.stderr[-2000:]))
    replies, dialogs = {}, []
    for line in run.stdout.splitlines():
        entry = json.loads(line)
        if entry.get('host') == 'dialog':
            dialogs.append(entry)
        script = entry.get('script', '')
        if script.startswith(PREFIX) and script.endswith('))'):
            message = json.loads(json.loads(script[len(PREFIX):-2]))
            if message.get('t') == 'res':
                result = message.get('r')
                replies[message['id']] = json.loads(result) if isinstance(result, str) else result
    check(len(dialogs) == sum(1 for c in calls if c[2] is not None), 'dialogs asked: %d' % len(dialogs))

    got = {}
    for i, (_, _, answer, name) in enumerate(calls, 1):
        reply = replies.get(i)
        got[name] = reply
        check(isinstance(reply, dict) and reply.get('ok') is True, '%s: reply %r' % (name, reply))
        if answer and answer.endswith('.pdf') and os.path.exists(answer):
            ok, why = qpdf_ok(answer, 'u-4471' if name == 'encrypt' else None)
            check(ok, '%s: qpdf --check\n%s' % (name, why))
        elif answer and name != 'batch':
            check(os.path.exists(answer), '%s: no output file %s' % (name, answer))

    check(pages(p('merged.pdf')) == 5, 'merge: page count %d' % pages(p('merged.pdf')))
    check(pages(p('split.pdf')) == 2, 'split: page count %d' % pages(p('split.pdf')))
    check('Contact' in text(p('split.pdf')) and 'Quarterly' not in text(p('split.pdf')), 'split: pages 2-3')
    check('HOSTMARK' in text(p('wm.pdf')), 'watermark: text not found')
    show = subprocess.run(['qpdf', '--show-encryption', '--password=u-4471', p('enc.pdf')], capture_output=True,
                          text=True).stdout
    # Revision 3 of the standard security handler: RC4 with a 128-bit key.
    check('R = 3' in show and 'Supplied password is user password' in show,
          'encrypt: qpdf --show-encryption\n' + show)
    check(pages(p('enc.pdf')) == -1, 'encrypt: pdfinfo read the file without its password')
    check('Harbour plan' in text(p('md.pdf')) and 'tide' in text(p('md.pdf')), 'md2pdf: text')
    check(os.path.exists(p('a.txt')) and 'lighthouse' in open(p('a.txt'), encoding='utf-8').read(), 'export: text')
    check(subprocess.run(['unzip', '-tq', p('a.docx')], capture_output=True).returncode == 0, 'pdf_to_office: unzip -t')
    check(pages(p('organized.pdf')) == 2 and text(p('organized.pdf'), '-f', '1', '-l', '1').find('Closing') >= 0,
          'organize: order 3,1')
    check('lighthouse' not in text(p('redacted.pdf')), 'redact: the keyword is still there')
    check('Annual' in text(p('edited.pdf'), '-f', '1', '-l', '1'), 'edit_content: replacement missing')
    batch = sorted(f for f in os.listdir(p('batch')) if f.endswith('.pdf'))
    check(len(batch) == 2, 'batch: outputs %s' % batch)
    for f in batch:
        ok, why = qpdf_ok(os.path.join(p('batch'), f))
        check(ok and 'BATCHMARK' in text(os.path.join(p('batch'), f)), 'batch: %s\n%s' % (f, why))
    check(pages(p('nup.pdf')) >= 1, 'invoice_nup: no pages')

print('%d failure(s)' % len(failures))
sys.exit(1 if failures else 0)
