// Printing: the host's print dialog when it has one; otherwise every page rendered for print into
// the print stage, one per sheet, the browser's print run once (here a recorder), the stage
// emptied afterwards; the sheets Chromium prints from the stage are read back with qpdf and
// pdftotext.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures } from './harness.mjs';

const skip = missing() || (spawnSync('pdftotext', ['-v']).error ? 'pdftotext is missing (poppler-utils)' : false);
after(closeBrowser);

function recordPrints() {
  window.__printed = [];
  window.print = () => {
    const stage = document.getElementById('printStage');
    window.__printed.push({ html: stage.innerHTML, sheets: stage.querySelectorAll(':scope > .print-page > svg').length });
  };
}

test('print: without a document only a notice; with one, each page once per sheet, then the stage is empty', { skip }, async () => {
  const s = await Session.start({});
  const out = mkdtempSync(path.join(tmpdir(), 'ovpdf-print-'));
  try {
    await s.ready;
    await s.eval(recordPrints);
    await s.eval(() => printDocument());
    assert.deepEqual(await s.eval(() => [$('toastBox').textContent, window.__printed.length]), ['请先打开文档', 0]);

    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    // The screen in night colours, the print in day colours; the day renders shown so far would
    // be taken from the cache.
    await s.eval(() => setColorMode(1));
    await s.settle();
    await s.eval(() => { G.pageRenderCache = G.pageRenderCache.filter((e) => !/_0$/.test(e.key)); });
    const before = s.sent.length;
    // A second request while the first runs is dropped.
    await s.eval(() => { const run = printDocument(); printDocument(); return run; });
    await s.settle();
    const printed = await s.eval(() => window.__printed);
    assert.equal(printed.length, 1);
    assert.equal(printed[0].sheets, 5);
    assert.equal(await s.eval(() => [$('printStage').children.length, G._printing].join()), '0,false');
    // The host's own print dialog is asked for first; this host has no window and refuses.
    const asked = s.sent.slice(before).filter((m) => m.m === 'pdf.printDocument').map((m) => m.a);
    assert.deepEqual(asked, [{ doc_id: await s.eval(() => activeDoc().doc_id), extra_rotation: 0, current_page: 1 }]);
    const renders = s.sent.slice(before).filter((m) => m.m === 'pdf.renderPage').map((m) => m.a);
    assert.deepEqual(renders.map((a) => a.page_no), [1, 2, 3, 4, 5]);
    for (const a of renders) assert.deepEqual([a.target_width, a.color_mode, a.extra_rotation, a.render_mode], [1200, 0, 0, 'svg']);

    // The interface is hidden under print media and the stage alone is printed: one sheet per
    // page, in order, including the tall page and the landscape one.
    await s.page.emulateMedia({ media: 'print' });
    const shown = await s.eval((html) => {
      $('printStage').innerHTML = html;
      return ['titlebar', 'toolbar', 'workspace', 'toastBox', 'printStage'].map((id) => getComputedStyle($(id)).display);
    }, printed[0].html);
    assert.deepEqual(shown, ['none', 'none', 'none', 'none', 'block']);
    const pdf = path.join(out, 'printed.pdf');
    writeFileSync(pdf, await s.page.pdf({ format: 'A4' }));
    const pages = spawnSync('qpdf', ['--show-npages', pdf], { encoding: 'utf8' });
    assert.equal(pages.stdout.trim(), '5', pages.stderr);
    // Each upright sheet carries its page's words as poppler reads them in the original (a page
    // the document turns is printed turned, and its words read in another order).
    const original = path.join(fixtures(), 'mixed.pdf');
    const words = (file, p) => spawnSync('pdftotext', ['-f', String(p), '-l', String(p), file, '-'], { encoding: 'utf8' })
      .stdout.split(/\s+/).filter(Boolean);
    const turns = spawnSync('pdfinfo', ['-f', '1', '-l', '5', original], { encoding: 'utf8' }).stdout;
    let compared = 0;
    for (let p = 1; p <= 5; p++) {
      const rot = (turns.match(new RegExp(`^Page\\s+${p} rot:\\s+(\\d+)`, 'm')) || [])[1];
      const want = words(original, p);
      if (rot !== '0' || !want.includes('Page')) continue;
      compared++;
      const got = words(pdf, p);
      assert.deepEqual(got.slice(0, 2), ['Page', String(p)], `sheet ${p}: ${got.join(' ')}`);
    }
    assert.ok(compared >= 3, `${compared} sheets compared`);
    await s.page.emulateMedia({ media: 'screen' });
    assert.equal(await s.eval(() => getComputedStyle($('printStage')).display), 'none');

    // The document's extra rotation goes with the print.
    await s.eval(() => { G.docsById[G.activeTabId].extraRotation = 90; });
    const again = s.sent.length;
    await s.eval(() => printDocument());
    await s.settle();
    const turned = s.sent.slice(again).filter((m) => m.m === 'pdf.renderPage').map((m) => m.a.extra_rotation);
    assert.deepEqual(turned, [90, 90, 90, 90, 90]);

    // A host with a print dialog prints the document itself: no page is rendered here, the
    // browser's print is not run, and the page hears whether anything was printed.
    await s.eval(() => {
      const bridge = window.velmor, plain = bridge.invoke.bind(bridge);
      window.__nativeAsked = [];
      bridge.invoke = (m, a) => {
        if (m !== 'pdf.printDocument') return plain(m, a);
        window.__nativeAsked.push(a);
        return Promise.resolve({ ok: true, printed: window.__nativeAsked.length === 1 });
      };
    });
    const native = s.sent.length;
    const results = [await s.eval(() => printDocument()), await s.eval(() => printDocument())];
    assert.deepEqual(results, [true, false]);
    assert.deepEqual(await s.eval(() => window.__nativeAsked.map((a) => a.extra_rotation)), [90, 90]);
    assert.deepEqual(s.sent.slice(native).filter((m) => m.m === 'pdf.renderPage'), []);
    assert.equal(await s.eval(() => [window.__printed.length, G._printing].join()), '2,false');
    assert.deepEqual(s.errors, []);
  } finally {
    await s.stop();
    rmSync(out, { recursive: true, force: true });
  }
});
