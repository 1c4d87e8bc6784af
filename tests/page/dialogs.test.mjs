// The native save dialogs against the real host: where they open, and that a tool checks its
// inputs before it asks for the output file.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures, dialogs } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

test('save as opens in the document\'s folder, the tool box\'s output dialog in the export folder', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    const folder = path.join(s.home, 'papers');
    mkdirSync(folder);
    const doc = path.join(folder, 'mixed.pdf');
    copyFileSync(path.join(fixtures(), 'mixed.pdf'), doc);
    await s.eval((p) => openPath(p, ''), doc);
    await s.settle();
    s.control('cancel');
    await s.eval(() => menuAction('saveAs'));
    await s.settle();
    const saveAs = dialogs(s).at(-1).default_name;
    assert.equal(path.dirname(saveAs), folder);

    const exported = await s.eval(() => G.appState.config.default_export_dir);
    assert.ok(exported && !exported.startsWith(folder), exported);
    s.control('cancel');
    await s.eval((p) => invoke('pdf.toolboxExport', { input_path: p, export_format: 'png', page_no: 2 }), doc);
    await s.settle();
    assert.equal(dialogs(s).at(-1).default_name, path.join(exported, 'mixed_p2.png'));
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('a tool refuses a missing or empty input before any output dialog', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    const gone = path.join(s.home, 'gone.pdf');
    const mixed = path.join(fixtures(), 'mixed.pdf');
    // [method, arguments, the reply's error]
    const cases = [
      ['pdf.toolboxSplit', { input_path: gone, page_range: '1' }, `找不到文件: ${gone}`],
      ['pdf.toolboxMerge', { input_paths: `${mixed}\n${gone}` }, `找不到文件: ${gone}`],
      ['pdf.toolboxWatermark', { input_path: '', watermark_text: 'x' }, '文件路径不能为空'],
      ['pdf.toolboxRunPro', { op: 'compress', input_path: gone }, `找不到文件: ${gone}`],
    ];
    for (const [method, args, error] of cases) {
      const reply = await s.eval(([m, a]) => invoke(m, a), [method, args]);
      assert.deepEqual(reply, { ok: false, error }, method);
    }
    await s.settle();
    assert.deepEqual(dialogs(s), []);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
