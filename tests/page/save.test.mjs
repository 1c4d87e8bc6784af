// Saving and closing with unsaved changes against the real host; the saved files are checked with
// cmp, qpdf and mutool.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { Session, missing, closeBrowser } from './harness.mjs';
import { copies, recordToasts, toasts, run, annotationsOf } from './editing.mjs';

const skip = missing() || false;
after(closeBrowser);

// Opens a file (with a password when given) and adds a note through the page's annotation call,
// so the document has unsaved changes; returns its doc_id.
async function openDirty(s, file, password = '') {
  await s.eval(([p, pw]) => openPath(p, pw), [file, password]);
  await s.settle();
  await s.eval(() => {
    G.annotTool = 4;
    return addAnnotation(G.docsById[G.activeTabId], 1, { x: 100, y: 100, width: 28, height: 28 });
  });
  await s.settle();
  return s.eval(() => G.activeTabId);
}

// The names the save dialogs proposed (each in the document's folder: see dialogs.test.mjs).
const dialogs = (s) => s.hostCalls.filter((c) => c.host === 'dialog').map((c) => path.basename(c.default_name));
const tabNames = (s) => s.eval(() => [...document.querySelectorAll('.tab .name')].map((e) => e.textContent));
const unsavedDialog = (s) => s.eval(() => $('unsavedModal').classList.contains('open')
  ? [$('unsavedModalMsg').textContent, $('unsavedDiscardBtn').textContent] : null);

test('incremental save keeps the original bytes as a prefix and passes qpdf --check', { skip }, async () => {
  const f = copies('mixed.pdf');
  const original = path.join(f.dir, 'original.pdf');
  copyFileSync(f['mixed.pdf'], original);
  const s = await Session.start({});
  try {
    await s.ready;
    await openDirty(s, f['mixed.pdf']);
    await recordToasts(s);
    assert.deepEqual(await tabNames(s), ['起始页', 'mixed.pdf *']);
    await s.eval(() => menuAction('saveIncremental'));
    await s.settle();
    assert.deepEqual(await toasts(s), ['增量保存成功']);
    assert.deepEqual(await tabNames(s), ['起始页', 'mixed.pdf']);
    assert.deepEqual(s.calls('pdf.saveIncremental').map((m) => m.a.save_as), ['']);
    const size = statSync(original).size;
    assert.ok(statSync(f['mixed.pdf']).size > size);
    assert.equal(run('cmp', ['-n', String(size), original, f['mixed.pdf']]).status, 0, 'the original bytes are a prefix');
    const check = run('qpdf', ['--check', f['mixed.pdf']]);
    assert.equal(check.status, 0, check.out + check.err);
    assert.deepEqual(annotationsOf(f['mixed.pdf']).map((a) => [a.subtype, a.contents]), [['Text', '便签']]);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('an encrypted file takes the update in place; a document that is no PDF saves a copy: save as proposes the name with ".pdf"; a cancelled dialog changes nothing', { skip }, async () => {
  const f = copies('locked.pdf', 'notes.txt');
  const lockedBytes = readFileSync(f['locked.pdf']);
  const s = await Session.start({});
  try {
    await s.ready;
    await openDirty(s, f['locked.pdf'], 'secret');
    await recordToasts(s);

    // The update is appended encrypted as the file is: no dialog, the original bytes a prefix.
    assert.equal(await s.eval(() => incrementalSaveActive()), true);
    await s.settle();
    assert.deepEqual(dialogs(s), []);
    assert.deepEqual(await toasts(s), ['增量保存成功']);
    assert.deepEqual(await tabNames(s), ['起始页', 'locked.pdf']);
    const saved = readFileSync(f['locked.pdf']);
    assert.ok(saved.length > lockedBytes.length && saved.subarray(0, lockedBytes.length).equals(lockedBytes),
      'the encrypted original is a prefix');
    const check = run('qpdf', ['--password=secret', '--check', f['locked.pdf']]);
    assert.equal(check.status, 0, check.out + check.err);
    assert.deepEqual(annotationsOf(f['locked.pdf'], 'secret').map((a) => [a.subtype, a.contents]), [['Text', '便签']]);

    // A document that is no PDF: save as proposes its name with ".pdf", save the copy's name;
    // neither tries the in-place update.
    await s.eval((p) => openPath(p, ''), f['notes.txt']);
    await s.settle();
    s.control('cancel');
    await s.eval(() => menuAction('saveAs'));
    await s.settle();
    s.control('cancel');
    await s.eval(() => saveActive());
    await s.settle();
    s.control('cancel');
    await s.eval(() => incrementalSaveActive());
    await s.settle();
    assert.deepEqual(dialogs(s), ['notes.pdf', 'notes_annotated.pdf', 'notes.pdf']);
    assert.equal(s.calls('pdf.saveIncremental').length, 1, 'only the one of the encrypted PDF');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('closing a tab with unsaved changes: cancel keeps it, discard closes it unsaved, save and close saves first', { skip }, async () => {
  const f = copies('mixed.pdf', 'forms.pdf');
  const mixedBytes = readFileSync(f['mixed.pdf']), formsSize = statSync(f['forms.pdf']).size;
  const s = await Session.start({});
  try {
    await s.ready;
    const mixed = await openDirty(s, f['mixed.pdf']);
    const forms = await openDirty(s, f['forms.pdf']);

    await s.eval((id) => closeTab(id), mixed);
    assert.deepEqual(await unsavedDialog(s),
      ['文档「mixed.pdf」有尚未保存的批注、表单或页面修改，是否先保存再关闭？', '不保存关闭']);
    await s.page.click('#unsavedCancelBtn');
    await s.settle();
    assert.equal(await unsavedDialog(s), null);
    assert.deepEqual(await tabNames(s), ['起始页', 'mixed.pdf *', 'forms.pdf *']);
    assert.equal(s.calls('pdf.closeDocument').length, 0);

    await s.eval((id) => closeTab(id), mixed);
    await s.page.click('#unsavedDiscardBtn');
    await s.settle();
    assert.deepEqual(await tabNames(s), ['起始页', 'forms.pdf *']);
    assert.deepEqual(s.calls('pdf.closeDocument').map((m) => m.a.doc_id), [mixed]);
    assert.ok(readFileSync(f['mixed.pdf']).equals(mixedBytes), 'discarding writes nothing');

    await s.eval((id) => closeTab(id), forms);
    await s.page.click('#unsavedSaveBtn');
    await s.settle();
    assert.deepEqual(await tabNames(s), ['起始页']);
    const i = s.sent.findIndex((m) => m.m === 'pdf.saveIncremental'), j = s.sent.findLastIndex((m) => m.m === 'pdf.closeDocument');
    assert.ok(i >= 0 && j > i, 'saved, then closed');
    assert.ok(statSync(f['forms.pdf']).size > formsSize);
    assert.equal(run('qpdf', ['--check', f['forms.pdf']]).status, 0);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('closing the application: both unsaved documents are named and saved before "app.forceClose"; a failed save stops it', { skip }, async () => {
  for (const failing of [false, true]) {
    const f = copies('mixed.pdf', 'forms.pdf', 'notes.txt');
    const s = await Session.start({});
    try {
      await s.ready;
      await openDirty(s, f['mixed.pdf']);
      await openDirty(s, failing ? f['notes.txt'] : f['forms.pdf']);
      const second = failing ? 'notes.txt' : 'forms.pdf';
      await s.eval(() => requestAppClose());
      assert.deepEqual(await unsavedDialog(s),
        [`文档「mixed.pdf、${second}」有尚未保存的批注、表单或页面修改，是否先保存再退出？`, '不保存退出']);
      // The text document needs a copy; its dialog is cancelled.
      if (failing) s.control('cancel');
      await s.page.click('#unsavedSaveBtn');
      await s.settle();
      const order = s.sent.map((m) => m.m).filter((m) => m === 'pdf.saveIncremental' || m === 'app.forceClose' ||
        m === 'pdf.pickAndSaveAsPdf');
      assert.deepEqual(order, failing ? ['pdf.saveIncremental', 'pdf.pickAndSaveAsPdf']
        : ['pdf.saveIncremental', 'pdf.saveIncremental', 'app.forceClose']);
      assert.equal(run('qpdf', ['--check', f['mixed.pdf']]).status, 0);
      assert.deepEqual(await tabNames(s), failing ? ['起始页', 'mixed.pdf', 'notes.txt *'] : ['起始页', 'mixed.pdf', 'forms.pdf']);
      if (!failing) assert.ok(s.hostCalls.some((c) => c.host === 'requestClose'));
      assert.deepEqual(s.errors, []);
    } finally { await s.stop(); }
  }
});

test('closing the application without unsaved changes closes at once; in English the dialog names the documents', { skip }, async () => {
  const f = copies('mixed.pdf', 'forms.pdf');
  const s = await Session.start({ lang: 'en' });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), f['mixed.pdf']);
    await s.settle();
    await s.eval(() => requestAppClose());
    await s.settle();
    assert.equal(s.calls('app.forceClose').length, 1);
    assert.equal(await unsavedDialog(s), null);
    await openDirty(s, f['mixed.pdf']);
    await openDirty(s, f['forms.pdf']);
    await s.eval(() => requestAppClose());
    assert.deepEqual(await unsavedDialog(s), ['Unsaved changes in "mixed.pdf", "forms.pdf". Save before quitting?', 'Quit Without Saving']);
    await s.page.click('#unsavedDiscardBtn');
    await s.settle();
    assert.equal(s.calls('app.forceClose').length, 2);
    assert.equal(s.calls('pdf.saveIncremental').length, 0);
  } finally { await s.stop(); }
});

test('names proposed by save as and by the copy after a refused save', { skip }, async () => {
  const s = await Session.start({ bridge: false });
  try {
    await s.page.waitForFunction(() => typeof saveAsDefaultName === 'function');
    const cases = [
      ['report.PDF', false, 'report.PDF'], ['report.PDF', true, 'report_annotated.pdf'], ['book.epub', false, 'book.pdf'],
      ['notes', false, 'notes.pdf'], ['notes', true, 'notes_annotated.pdf'], ['a.b.txt', true, 'a.b_annotated.pdf'],
      ['', false, 'Document.pdf'], [undefined, true, 'Document_annotated.pdf'],
    ];
    const got = await s.eval((c) => c.map(([name, copy]) => saveAsDefaultName(name, copy)), cases);
    assert.deepEqual(got, cases.map((c) => c[2]));
  } finally { await s.stop(); }
});
