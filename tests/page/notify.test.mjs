// The two notifications of the native side: a document handed over from outside (the host's
// "open PATH" line, as a second start or a dropped file) and a document rewritten on disk, which
// the native side reloads by itself.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

const tabs = (s) => s.eval(() => [...document.querySelectorAll('#tabStrip .tab .name')].map((n) => n.textContent));

test('an external open becomes a tab; a locked file handed over asks for its password', { skip }, async () => {
  const dir = fixtures();
  const s = await Session.start({});
  try {
    await s.ready;
    s.control(`open ${path.join(dir, 'search.pdf')}`);
    s.control('wait');
    await s.page.waitForFunction(() => document.querySelectorAll('#tabStrip .tab').length === 2, null, { timeout: 60000 });
    await s.settle();
    assert.deepEqual(await tabs(s), ['起始页', 'search.pdf']);
    assert.deepEqual(await s.eval(() => [G.docsById[G.activeTabId].file_name, G.docsById[G.activeTabId].page_count,
      document.querySelectorAll('#pagesStage .page').length]), ['search.pdf', 3, 3]);

    s.control(`open ${path.join(dir, 'locked.pdf')}`);
    s.control('wait');
    await s.page.waitForFunction(() => document.getElementById('pwdUnlockModal').classList.contains('open'), null, { timeout: 60000 });
    assert.equal(await s.eval(() => G.pendingUnlockPath), path.join(dir, 'locked.pdf'));
    assert.deepEqual(await tabs(s), ['起始页', 'search.pdf']);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

// Keeps the host pumping (each request does) until the page has taken `count` reloads.
async function awaitReloads(s, count) {
  for (let i = 0; i < 400; i++) {
    if (await s.eval((n) => window.__reloads.length >= n, count)) return;
    await s.eval(() => invoke('pdf.getCrashStatus', {}));
    await new Promise((ok) => setTimeout(ok, 25));
  }
  throw new Error('no reload came');
}

test('a document rewritten on disk reloads: the page kept within the new count, caches emptied, the notice', { skip }, async () => {
  const dir = fixtures();
  const work = mkdtempSync(path.join(tmpdir(), 'ovpdf-reload-'));
  const file = path.join(work, 'work.pdf');
  copyFileSync(path.join(dir, 'mixed.pdf'), file);
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), file);
    await s.eval(() => { setDisplayMode('single'); goToPage(4); });
    await s.settle();
    await s.eval(() => {
      window.__reloads = [];
      const real = window.onDocumentAutoReloaded;
      window.onDocumentAutoReloaded = (r) => { window.__reloads.push(r); real(r); };
    });
    const view = () => s.eval(() => {
      const d = G.docsById[G.activeTabId];
      return { page: d.curPage, count: d.page_count, box: $('pageInput').value, total: $('pageTotalLabel').textContent,
        thumbs: d._thumbsList, toast: $('toastBox').textContent, shown: [...document.querySelectorAll('#pagesStage .page')].map((f) => f.dataset.page) };
    });

    // Fewer pages than the current one: the last page.
    copyFileSync(path.join(dir, 'search.pdf'), file);
    let before = s.sent.length;
    await awaitReloads(s, 1);
    await s.settle();
    assert.deepEqual(await view(), { page: 3, count: 3, box: '3', total: '/ 3', thumbs: null,
      toast: '文档已在磁盘更新，已自动热重载', shown: ['3'] });
    const rendered = s.sent.slice(before).filter((m) => m.m === 'pdf.renderPage').map((m) => m.a.page_no);
    assert.deepEqual(rendered, [3], 'the page renders anew, not from the cache');
    assert.ok(await s.eval(() => G.pageRenderCache.every((e) => e.key.split('_').slice(-4)[0] === '3')));

    // More pages: the page stays.
    await s.eval(() => { $('toastBox').textContent = ''; });
    copyFileSync(path.join(dir, 'long.pdf'), file);
    before = s.sent.length;
    await awaitReloads(s, 2);
    await s.settle();
    assert.deepEqual(await view(), { page: 3, count: 300, box: '3', total: '/ 300', thumbs: null,
      toast: '文档已在磁盘更新，已自动热重载', shown: ['3'] });
    assert.ok(s.sent.slice(before).some((m) => m.m === 'pdf.renderPage' && m.a.page_no === 3));

    // What the page ignores: a failed reload, and a document that is not open.
    const ignored = await s.eval(() => {
      const d = G.docsById[G.activeTabId];
      window.onDocumentAutoReloaded({ ok: false, doc_id: d.doc_id, page_count: 1 });
      window.onDocumentAutoReloaded(JSON.stringify({ ok: true, doc_id: 'nope', page_count: 1 }));
      return [d.page_count, Object.keys(G.docsById).length];
    });
    assert.deepEqual(ignored, [300, 1]);
    assert.deepEqual(s.errors, []);
  } finally {
    await s.stop();
    rmSync(work, { recursive: true, force: true });
  }
});
