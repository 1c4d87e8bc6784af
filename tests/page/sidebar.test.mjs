// The sidebar: its panels, the thumbnail batches, the resizer and the form panel's commits, against
// the real host; saved form values are read back with pikepdf.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures, SHARED } from './harness.mjs';
import { copies, recordToasts, toasts, run } from './editing.mjs';

const skip = missing() || false;
after(closeBrowser);

const items = (s) => s.eval(() => [...document.querySelectorAll('#sideBody .item')].map((e) =>
  e.querySelector('.t').textContent + (e.classList.contains('on') ? ' [on]' : '')));
const empty = (s) => s.eval(() => (document.querySelector('#sideBody .empty') || {}).textContent || '');

// The 300-page fixture open, its thumbnails shown.
async function openLongWithThumbnails(s) {
  await s.ready;
  await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
  await s.settle();
  await s.eval(() => chooseSideTab('thumbs'));
  await s.settle();
}

// The host decodes a page's JPEG 2000 pictures for what the screen shows, so the page says how
// dense the screen is with every drawing and thumbnail batch it asks for; the drawings it keeps are
// per density (print, asked without one, does not take a 1x screen's drawing).
test('pages and thumbnails are asked for the screen\'s device scale', { skip }, async () => {
  for (const deviceScale of [1, 1.5, 2]) {
    const s = await Session.start({ viewport: { width: 1200, height: 800 }, deviceScale });
    try {
      await openLongWithThumbnails(s);
      const scales = (m) => [...new Set(s.calls(m).map((c) => c.a.device_scale))];
      assert.deepEqual(scales('pdf.renderPage'), [deviceScale], `renders at ${deviceScale}`);
      assert.deepEqual(scales('pdf.getThumbnails'), [deviceScale], `thumbnails at ${deviceScale}`);
      assert.deepEqual(s.errors, []);
    } finally { await s.stop(); }
  }
});

// A zoom that draws pages wider than the fit-width view asks for them again at twice the scale
// (a scan's picture would otherwise be shown enlarged from the fit-width decode), and back.
test('a zoom past fit width draws the pages again for the larger view', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1200, height: 800 }, deviceScale: 1 });
  try {
    await openLongWithThumbnails(s);
    const renders = () => s.calls('pdf.renderPage').map((c) => c.a.device_scale);
    const before = renders().length;
    await s.eval(() => setZoom('200%'));
    await s.settle();
    const zoomed = renders().slice(before);
    assert.ok(zoomed.length > 0, 'pages drawn again at 200%');
    assert.deepEqual([...new Set(zoomed)], [2]);
    const at200 = renders().length;
    await s.eval(() => setZoom('fit_width'));
    await s.settle();
    const back = renders().slice(at200);
    // The fit-width drawings may still be kept: any page asked for again is at the screen's scale.
    assert.deepEqual([...new Set(back)], back.length ? [1] : [], 'fit width at the screen scale');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('thumbnails come 24 at a time, one batch at a time, with "load more" while pages remain', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1200, height: 800 } });
  try {
    await openLongWithThumbnails(s);
    const batches = () => s.calls('pdf.getThumbnails').map((m) => [m.a.start_page, m.a.count, m.a.color_mode]);
    const state = () => s.eval(() => [document.querySelectorAll('#sideBody .thumb').length,
      document.querySelector('#sideBody .more').style.display === 'none' ? '' : document.querySelector('#sideBody .more').textContent,
      document.querySelectorAll('#sideBody .thumb svg').length]);
    assert.deepEqual(batches(), [[1, 24, 0]]);
    assert.deepEqual(await state(), [24, '加载更多缩略图 24 / 300', 24]);

    // Two scrolls to the end while a batch loads ask for one batch only.
    await s.eval(() => {
      const b = $('sideBody');
      b.scrollTop = b.scrollHeight;
      onSideBodyScroll();
      onSideBodyScroll();
    });
    await s.settle();
    assert.deepEqual(batches(), [[1, 24, 0], [25, 24, 0]]);
    // (A click without scrolling the button into view: reaching the end loads a batch by itself.)
    await s.eval(() => document.querySelector('#sideBody .more').click());
    await s.settle();
    assert.deepEqual(batches().map((b) => b[0]), [1, 25, 49]);
    assert.deepEqual(await state(), [72, '加载更多缩略图 72 / 300', 72]);

    // Going to a page moves the highlight only; a click on a thumbnail goes to its page.
    await s.eval(() => goToPage(30));
    await s.settle();
    assert.equal(batches().length, 3);
    assert.deepEqual(await s.eval(() => [...document.querySelectorAll('#sideBody .thumb.on')].map((e) => e.dataset.page)), ['30']);
    await s.page.click('#sideBody .thumb[data-page="5"]');
    await s.settle();
    await s.page.waitForFunction(() => G.docsById[G.activeTabId].curPage === 5);

    // A new colour mode starts the thumbnails again in that mode.
    await s.eval(() => setColorMode(2));
    await s.settle();
    assert.deepEqual(batches().at(-1), [1, 24, 2]);
    assert.deepEqual(await state(), [24, '加载更多缩略图 24 / 300', 24]);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('the resizer keeps the width within its limits, redraws the stage and stores the width', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1200, height: 800 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    await s.eval(() => chooseSideTab('toc'));
    await s.settle();
    const measure = () => s.eval(() => {
      const vp = $('viewport'), f = document.querySelector('#pagesStage .page[data-page="1"]');
      const want = computePageDisplaySize(pageMeta(G.docsById[G.activeTabId], 1), 'fit_width', 0, 1, vp.clientWidth, vp.clientHeight);
      return [$('sidebar').offsetWidth, localStorage.getItem('ovpdf_sidebar_w'), f.offsetWidth === want.width];
    });
    assert.deepEqual(await measure(), [240, null, true]);
    const drag = async (x) => {
      const r = await s.page.locator('#sidebarResizer').boundingBox();
      await s.page.mouse.move(r.x + 3, r.y + 100);
      await s.page.mouse.down();
      await s.page.mouse.move(x, r.y + 120, { steps: 5 });
      await s.page.mouse.up();
      await s.settle();
    };
    for (const [x, width] of [[400, 400], [1100, 600], [40, 150]]) {
      await drag(x);
      assert.deepEqual(await measure(), [width, String(width), true], `drag to ${x}`);
    }
    await s.page.dblclick('#sidebarResizer');
    await s.settle();
    assert.deepEqual(await measure(), [240, '240', true]);
    // In a narrow window the limit is max(200, width - 260).
    await s.page.setViewportSize({ width: 560, height: 800 });
    await drag(500);
    assert.deepEqual((await measure()).slice(0, 2), [300, '300']);
  } finally { await s.stop(); }
});

test('contents, favourites and search panels: entries, highlight, navigation, removal, empty texts', { skip }, async () => {
  const mixed = path.join(fixtures(), 'mixed.pdf'), long = path.join(fixtures(), 'long.pdf');
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), long);
    await s.settle();
    await s.eval(() => chooseSideTab('toc'));
    assert.equal(await empty(s), '无目录');
    // The outline comes after the first drawing, on its own call, into the panel on show.
    await s.eval((p) => openPath(p, ''), mixed);
    await s.settle();
    assert.deepEqual(await items(s), ['Chapter 1 [on]', 'Chapter 2', 'Chapter 3', 'Chapter 4', 'Chapter 5']);
    assert.equal(s.calls('pdf.getOutline').length, 1);
    await s.page.click('#sideBody .item:nth-child(3)');
    await s.settle();
    await s.page.waitForFunction(() => G.docsById[G.activeTabId].curPage === 3);
    assert.deepEqual((await items(s))[2], 'Chapter 3 [on]');

    // Favourites of every file; a click opens the file at the page, "✕" removes one.
    await s.eval(() => chooseSideTab('favs'));
    assert.equal(await empty(s), '无收藏');
    await s.eval(([a, b]) => Promise.all([invoke('pdf.addFavorite', { file_path: a, page_no: 120, display_name: 'long · P.120' }),
      invoke('pdf.addFavorite', { file_path: b, page_no: 4, display_name: 'mixed · P.4' })]).then(refreshState), [long, mixed]);
    await s.settle();
    await s.eval(() => renderSidebar());
    assert.deepEqual((await items(s)).sort(), ['long · P.120', 'mixed · P.4']);
    await s.page.click('#sideBody .item:has-text("long · P.120") .t');
    await s.settle();
    assert.equal(await s.eval(() => G.docsById[G.activeTabId].file_name), 'long.pdf');
    // (The stage scrolls there smoothly; the pages passed on the way are current for a moment.)
    await s.page.waitForFunction(() => G.docsById[G.activeTabId].curPage === 120, null, { timeout: 20000 });
    await s.page.click('#sideBody .item:has-text("mixed") .x');
    await s.settle();
    assert.deepEqual(await items(s), ['long · P.120']);
    assert.equal(s.calls('pdf.removeFavorite').length, 1);

    // Search hits from the native search, the selected one highlighted.
    await s.eval(() => chooseSideTab('search'));
    assert.equal(await empty(s), '无结果');
    await s.eval(() => invoke('pdf.searchDocument', { doc_id: G.activeTabId, keyword: 'Long page 7', match_case: false, whole_word: false })
      .then((r) => { G.searchHits = r.hits; G.activeHitIdx = 0; renderSidebar(); }));
    await s.settle();
    const hits = await items(s);
    assert.ok(hits.length >= 2 && hits[0].endsWith('[on]'), JSON.stringify(hits));
    await s.page.click('#sideBody .item:nth-child(2)');
    await s.settle();
    assert.equal(await s.eval(() => G.activeHitIdx), 1);
    await s.page.waitForFunction(() => G.docsById[G.activeTabId].curPage === G.searchHits[1].page_no, null, { timeout: 20000 });
    assert.ok((await items(s))[1].endsWith('[on]'));
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

// The values of a saved form as pikepdf reads them: text, or "/Name" for a name.
function formValues(file) {
  const r = run('/usr/bin/python3', ['-c', `
import json, sys, pikepdf
pdf = pikepdf.open(sys.argv[1])
print(json.dumps({str(f.T): str(f.get('/V', '')) for f in pdf.Root.AcroForm.Fields}))`, file]);
  if (r.status !== 0) throw new Error(r.err);
  return JSON.parse(r.out);
}

test('form panel: text and check box commits reach the saved file; read-only and signature fields are disabled', { skip }, async () => {
  const f = copies('forms.pdf');
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), f['forms.pdf']);
    await s.settle();
    await recordToasts(s);
    await s.eval(() => chooseSideTab('forms'));
    await s.settle();
    const fields = () => s.eval(() => [...document.querySelectorAll('#sideBody .field')].map((el) => {
      const input = el.querySelector('input');
      return [el.querySelector('.t').textContent, input.type, input.type === 'checkbox' ? input.checked : input.value,
        input.disabled, el.textContent.includes('只读'), (el.querySelector('label span') || {}).textContent || ''];
    }));
    assert.deepEqual(await fields(), [
      ['name', 'text', 'Ada', false, false, ''],
      ['agree', 'checkbox', false, false, false, '未勾选'],
      ['code', 'text', 'X-1', true, true, ''],
      ['signature', 'text', '', true, true, ''],
    ]);
    await s.page.fill('#sideBody input[data-field="name"]', 'Grace Hopper');
    await s.page.press('#sideBody input[data-field="name"]', 'Enter');
    await s.page.check('#sideBody input[data-field="agree"]');
    await s.settle();
    assert.deepEqual(s.calls('pdf.setFormFieldValue').map((m) => [m.a.field_name, m.a.value]),
      [['name', 'Grace Hopper'], ['agree', 'Yes']]);
    assert.deepEqual(await toasts(s), ['已更新表单字段', '已更新表单字段']);
    assert.equal((await fields())[1][5], '已勾选');
    // The page draws the committed value from the widget's appearance (forms.test.mjs checks where).
    await s.page.waitForFunction(() => document.querySelector('.page[data-page="1"] .content').textContent.includes('Grace Hopper'),
      null, { timeout: 20000 });
    assert.match(await s.eval(() => document.querySelector('.tab.active .name').textContent), / \*$/);

    // A commit the document refuses shows its error.
    await s.eval(() => commitFormField(G.docsById[G.activeTabId], 'code', 'changed'));
    await s.settle();
    assert.equal((await toasts(s)).at(-1), '未找到指定表单字段或该字段为只读');

    await s.page.click('#sideBody .save');
    await s.settle();
    assert.equal((await toasts(s)).at(-1), '增量保存成功');
    const saved = formValues(f['forms.pdf']);
    assert.equal(saved.name, 'Grace Hopper');
    assert.equal(saved.agree.replace(/^\//, ''), 'Yes');
    assert.equal(saved.code, 'X-1');

    // Unchecked again, the box commits "Off".
    await s.eval(() => renderSidebar());
    await s.settle();
    await s.page.uncheck('#sideBody input[data-field="agree"]');
    await s.settle();
    assert.deepEqual(s.calls('pdf.setFormFieldValue').at(-1).a.value, 'Off');
    await s.eval(() => incrementalSaveActive());
    await s.settle();
    assert.equal(formValues(f['forms.pdf']).agree.replace(/^\//, ''), 'Off');
    assert.equal(run('qpdf', ['--check', f['forms.pdf']]).status, 0);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

// A check box's value is a name (ISO 32000-1 §12.7.4.2.3), not a text string.
test('a committed check box is saved as the name /Yes', { skip }, async () => {
  const f = copies('forms.pdf');
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), f['forms.pdf']);
    await s.settle();
    await s.eval(() => commitFormField(G.docsById[G.activeTabId], 'agree', 'Yes').then(() => incrementalSaveActive()));
    await s.settle();
    assert.equal(formValues(f['forms.pdf']).agree, '/Yes');
  } finally { await s.stop(); }
});

test('in English every panel, its empty text and the form labels are translated', { skip }, async () => {
  const s = await Session.start({ lang: 'en' });
  try {
    await s.ready;
    for (const file of ['forms.pdf', 'long.pdf']) {
      await s.eval((p) => openPath(p, ''), path.join(fixtures(), file));
      await s.settle();
    }
    const left = [];
    for (const id of ['forms.pdf', 'long.pdf']) {
      await s.eval((name) => activateTab(Object.keys(G.docsById).find((k) => G.docsById[k].file_name === name)), id);
      for (const tab of ['toc', 'thumbs', 'favs', 'annots', 'forms', 'search']) {
        await s.eval((t) => chooseSideTab(t), tab);
        await s.settle();
        const cjk = await s.eval(() => {
          const out = [];
          const walk = document.createTreeWalker($('sidebar'), NodeFilter.SHOW_TEXT);
          for (let n; (n = walk.nextNode());) if (/[\u3000-\u9fff\uff00-\uffef]/.test(n.nodeValue)) out.push(n.nodeValue.trim());
          return out;
        });
        if (cjk.length) left.push(`${id} ${tab}: ${cjk.join(' | ')}`);
      }
    }
    assert.deepEqual(left, []);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

// An outline entry with a /XYZ top lands with that line near the top of the view, not the page's
// top (qpdf's enc-XI-attachments-base.pdf: "Trepak 2" goes to page 16, 86 points from its top).
const OUTLINED = path.join(SHARED, 'corpus/pdf/qpdf/enc-XI-attachments-base.pdf');
test('contents: an entry lands at its destination\'s position on the page', { skip: skip || (existsSync(OUTLINED) ? false : `${OUTLINED} is missing`) }, async () => {
  const s = await Session.start({ viewport: { width: 1100, height: 800 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), OUTLINED);
    await s.settle();
    await s.eval(() => { setDisplayMode('continuous'); setZoom('fit_width'); $('sidebar').classList.add('open'); chooseSideTab('toc'); });
    await s.settle();
    const entry = await s.eval(() => G.docsById[G.activeTabId].outlines.find((o) => /^Trepak 2/.test(o.title)));
    assert.equal(entry.page_no, 16);
    assert.ok(Math.abs(entry.target_y - 86) < 1, `target_y ${entry.target_y}`);
    await s.page.click('#sideBody .item:has-text("Trepak 2")');
    await s.settle();
    const got = await s.eval(() => {
      const f = document.querySelector('#pagesStage .page[data-page="16"]').getBoundingClientRect();
      const v = $('viewport').getBoundingClientRect();
      return { page: G.docsById[G.activeTabId].curPage, line: v.top - f.top, scale: f.height / 792 };
    });
    assert.equal(got.page, 16, JSON.stringify(got));
    // The destination's line stands within the top gap of the view's top.
    assert.ok(Math.abs(got.line - 86 * got.scale + 14) <= 3, `the view's top is ${got.line} px into the page, the line at ${86 * got.scale}`);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
