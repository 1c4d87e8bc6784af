// Properties, copy and the context menu, with the document's facts checked against qpdf,
// pdfinfo, pdffonts and pdftotext.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures } from './harness.mjs';

const skip = missing() || (spawnSync('pdffonts', ['-v']).error ? 'pdffonts is missing (poppler-utils)' : false);
after(closeBrowser);

const tool = (cmd, args) => spawnSync(cmd, args, { encoding: 'utf8' }).stdout;

test('properties: the file\'s facts as qpdf and pdffonts read them; the folder button reveals the file', { skip }, async () => {
  const dir = fixtures();
  const s = await Session.start({});
  try {
    await s.ready;
    for (const name of ['mixed.pdf', 'locked.pdf']) {
      const file = path.join(dir, name);
      await s.eval((p) => openPath(p, p.endsWith('locked.pdf') ? 'secret' : ''), file);
      await s.settle();
      await s.page.click('#btnMainMenu');
      await s.page.click('#mainMenuPop .mi[data-act="props"]');
      const table = await s.eval(() => [...document.querySelectorAll('#docPropsBody table')].map((t) =>
        [...t.rows].map((r) => [...r.cells].map((c) => c.textContent))));
      const rows = Object.fromEntries(table[0]);
      const doc = await s.eval(() => G.docsById[G.activeTabId]);
      assert.ok(doc, name);
      assert.equal(rows['文件'], file);
      assert.equal(rows['页数'], tool('qpdf', ['--show-npages', '--password=secret', file]).trim());
      const encrypted = !/not encrypted/.test(tool('qpdf', ['--password=secret', '--show-encryption', file]));
      assert.equal(rows['加密'], encrypted ? '已加密' : '未加密');
      const info = tool('pdfinfo', ['-upw', 'secret', file]);
      const field = (k) => (info.match(new RegExp(`^${k}:\\s*(.*)$`, 'm')) || [])[1];
      assert.equal(rows['标题'], field('Title'));
      assert.equal(rows['作者'], field('Author'));
      assert.equal(rows['格式'], `PDF ${field('PDF version')}`);
      assert.equal(rows['大小'], doc.file_size_str);
      // The font table: a header, then each font the file uses.
      const fonts = tool('pdffonts', ['-upw', 'secret', file]).split('\n').slice(2).filter(Boolean).map((l) => l.split(/\s+/)[0]);
      assert.deepEqual(table[1][0], ['字体', '类型', '编码']);
      assert.deepEqual(table[1].slice(1).map((r) => r[0]).sort(), fonts.sort());
      assert.ok(await s.eval(() => $('docPropsModal').classList.contains('open')));
      await s.page.click('#docPropsReveal');
      await s.settle();
      assert.equal(s.hostCalls.filter((c) => c.host === 'revealPath').pop().path, file);
      await s.page.keyboard.press('Escape');
    }
    // A document without a title or author shows dashes; fonts without a table when none.
    const dashes = await s.eval(() => {
      const d = G.docsById[G.activeTabId];
      d.title = ''; d.author = '  '; d.fonts = [];
      showDocProps();
      return [[...$('docPropsBody').querySelectorAll('tr')].slice(1, 3).map((r) => r.cells[1].textContent),
        $('docPropsBody').querySelectorAll('table').length];
    });
    assert.deepEqual(dashes, [['-', '-'], 1]);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('copy: a selection as it is, else the current page\'s text as pdftotext reads it', { skip }, async () => {
  const file = path.join(fixtures(), 'search.pdf');
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), file);
    await s.eval(() => { setDisplayMode('single'); goToPage(3); });
    await s.settle();
    await s.eval(() => copyCurrentText());
    await s.settle();
    assert.deepEqual(s.calls('pdf.getPageText').map((m) => m.a.page_no), [3]);
    const copied = s.calls('pdf.copyText').pop().a.text;
    const norm = (t) => t.split(/\s+/).filter(Boolean).join(' ');
    assert.equal(norm(copied), norm(tool('pdftotext', ['-f', '3', '-l', '3', file, '-'])));
    assert.equal(await s.eval(() => $('toastBox').textContent), '已复制当前页文本');

    // A selection in the properties table goes as it is, without asking for the page's text.
    await s.eval(() => {
      showDocProps();
      const cell = $('docPropsBody').querySelector('td');
      window.getSelection().selectAllChildren(cell);
    });
    await s.eval(() => copyCurrentText());
    await s.settle();
    assert.equal(s.calls('pdf.getPageText').length, 1);
    assert.equal(s.calls('pdf.copyText').pop().a.text, file);
    assert.equal(await s.eval(() => $('toastBox').textContent), '已复制选中文本');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('context menu: opens at the pointer inside the window, not in text boxes or without a document; its items act', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1000, height: 700 } });
  try {
    await s.ready;
    const menu = () => s.eval(() => {
      const m = $('ctxMenuPop');
      return m.classList.contains('open') ? [parseInt(m.style.left, 10), parseInt(m.style.top, 10), m.offsetWidth, m.offsetHeight] : null;
    });
    await s.page.mouse.click(500, 400, { button: 'right' });
    assert.equal(await menu(), null, 'no document, no menu');
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.eval(() => setDisplayMode('single'));
    await s.settle();
    await s.page.mouse.click(300, 200, { button: 'right' });
    assert.deepEqual((await menu()).slice(0, 2), [300, 200]);
    await s.page.mouse.click(995, 695, { button: 'right' });
    const [l, t, w, h] = await menu();
    assert.deepEqual([l + w, t + h], [994, 694], 'kept 6 px inside');
    await s.page.mouse.click(400, 5, { button: 'right' });
    assert.equal((await menu())[1], 38, 'not above 38 px');
    await s.page.mouse.click(500, 400);
    assert.equal(await menu(), null, 'a click closes it');
    await s.page.click('#searchInput', { button: 'right' });
    assert.equal(await menu(), null, 'a text box keeps its own menu');

    // Each item by a right click and a click on it.
    const items = [
      ['next', () => G.docsById[G.activeTabId].curPage, 2], ['prev', () => G.docsById[G.activeTabId].curPage, 1],
      ['fit_page', () => $('zoomSelect').value, 'fit_page'], ['fit_content', () => $('zoomSelect').value, 'fit_content'],
      ['fit_width', () => $('zoomSelect').value, 'fit_width'],
      ['props', () => $('docPropsModal').classList.contains('open'), true],
      ['favorite', () => $('toastBox').textContent, '已收藏'],
      ['copy', () => $('toastBox').textContent, '已复制当前页文本'],
    ];
    for (const [act, read, want] of items) {
      await s.page.keyboard.press('Escape');
      await s.page.mouse.click(300, 300, { button: 'right' });
      await s.page.click(`#ctxMenuPop .mi[data-act="${act}"]`);
      await s.settle();
      assert.deepEqual(await s.eval(read), want, act);
      assert.equal(await menu(), null);
    }
    await s.page.mouse.click(300, 300, { button: 'right' });
    await s.page.click('#ctxMenuPop .mi[data-act="rotate"]');
    await s.page.mouse.click(300, 300, { button: 'right' });
    await s.page.click('#ctxMenuPop .mi[data-act="reveal"]');
    await s.settle();
    // The menu's rotation turns the view, as R does; the document is not edited.
    assert.equal(s.calls('pdf.rotatePage').length, 0);
    assert.deepEqual(await s.eval(() => [G.docsById[G.activeTabId].extraRotation, !!G.docsById[G.activeTabId].is_dirty]), [90, false]);
    assert.equal(s.hostCalls.filter((c) => c.host === 'revealPath').length, 1);
    assert.deepEqual(s.calls('pdf.addFavorite').map((m) => m.a.page_no), [1]);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('in English the properties, notices and print texts come from the dictionary', { skip }, async () => {
  const s = await Session.start({ lang: 'en' });
  try {
    await s.ready;
    await s.eval(() => { window.print = () => {}; printDocument(); });
    const texts = [await s.eval(() => $('toastBox').textContent)];
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    await s.page.fill('#searchInput', 'haystack');
    await s.page.press('#searchInput', 'Enter');
    await s.settle();
    texts.push(await s.eval(() => $('toastBox').textContent));
    await s.eval(() => { G.docsById[G.activeTabId].fonts.push({ name: '宋体', type: 'TrueType', encoding: 'Identity-H' }); showDocProps(); });
    texts.push(await s.eval(() => [...$('docPropsBody').querySelectorAll('th')].map((th) => th.textContent).join('|')));
    const cjk = /[\u3400-\u9fff]/;
    texts.forEach((t) => assert.ok(t && !cjk.test(t), t));
    // Document data is shown as it is, never translated.
    assert.ok(await s.eval(() => [...$('docPropsBody').querySelectorAll('td')].some((td) => td.textContent === '宋体')));
  } finally { await s.stop(); }
});
