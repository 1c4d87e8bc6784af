// Search: the native hits against pdftotext's word boxes, the boxes drawn on the pages, stepping
// with F3 / Shift+F3 and the buttons, and the empty result.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures } from './harness.mjs';

const skip = missing() || (spawnSync('pdftotext', ['-v']).error ? 'pdftotext is missing (poppler-utils)' : false);
after(closeBrowser);

// The word boxes of `word` per page as pdftotext reports them (points, origin top left).
function referenceBoxes(file, word) {
  const run = spawnSync('pdftotext', ['-bbox', file, '-'], { encoding: 'utf8' });
  assert.equal(run.status, 0, run.stderr);
  const out = [];
  let page = 0;
  for (const line of run.stdout.split('\n')) {
    if (/<page /.test(line)) page++;
    const m = line.match(/xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</);
    if (m && m[5] === word) out.push({ page_no: page, x: +m[1], y: +m[2], width: m[3] - m[1], height: m[4] - m[2] });
  }
  return out;
}

// The selected hit and the current page, once the page box shows `page` (the viewport scrolls
// smoothly, and the page box follows the scroll on its way).
const state = async (s, page) => {
  if (page) await s.page.waitForFunction((p) => $('pageInput').value === String(p), page, { timeout: 10000 }).catch(() => {});
  return s.eval(() => ({ idx: G.activeHitIdx, page: G.docsById[G.activeTabId].curPage, box: $('pageInput').value }));
};

test('search: native hits where pdftotext finds the word, drawn on their pages, F3 and Shift+F3 wrap', { skip }, async () => {
  const file = path.join(fixtures(), 'search.pdf');
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), file);
    await s.settle();
    await s.page.fill('#searchInput', '  needle ');
    await s.page.press('#searchInput', 'Enter');
    await s.settle();
    assert.deepEqual(s.calls('pdf.searchDocument').map((m) => m.a.keyword), ['needle']);
    assert.deepEqual(s.calls('pdf.searchDocument')[0].a.match_case, false);
    const hits = await s.eval(() => G.searchHits);
    const want = referenceBoxes(file, 'needle');
    assert.equal(hits.length, want.length);
    hits.forEach((h, i) => {
      const w = want[i];
      assert.equal(h.page_no, w.page_no);
      // Covers most of the word (exact edges: the to-do test below).
      const across = Math.min(h.x + h.width, w.x + w.width) - Math.max(h.x, w.x);
      const down = Math.min(h.y + h.height, w.y + w.height) - Math.max(h.y, w.y);
      assert.ok(across >= 0.5 * w.width && down >= 0.5 * w.height, `hit ${i} ${JSON.stringify(h)} vs ${JSON.stringify(w)}`);
    });
    assert.deepEqual(await state(s), { idx: 0, page: 1, box: '1' });

    // The boxes on page 1 sit where the hits are, relative to the frame.
    const drawn = await s.eval(() => {
      const f = document.querySelector('#pagesStage .page[data-page="1"]'), fr = f.getBoundingClientRect();
      return [...f.querySelectorAll('.overlay .hit')].map((b) => {
        const r = b.getBoundingClientRect();
        return [(r.left - fr.left) / fr.width * 595.2756, (r.top - fr.top) / fr.height * 841.8898];
      });
    });
    assert.equal(drawn.length, 2);
    drawn.forEach(([x, y], i) => {
      assert.ok(Math.abs(x - hits[i].x) < 2 && Math.abs(y - hits[i].y) < 2, `box ${i} at ${x},${y}`);
    });
    assert.equal(await s.eval(() => document.querySelectorAll('#pagesStage .page[data-page="2"] .overlay .hit').length), 0);

    // Stepping: the focus leaves the box first, keys inside it are the box's own.
    await s.eval(() => document.activeElement.blur());
    const steps = [['F3', { idx: 1, page: 1, box: '1' }], ['F3', { idx: 2, page: 3, box: '3' }], ['F3', { idx: 0, page: 1, box: '1' }],
      ['Shift+F3', { idx: 2, page: 3, box: '3' }], ['Shift+F3', { idx: 1, page: 1, box: '1' }]];
    for (const [key, want] of steps) {
      await s.page.keyboard.press(key);
      await s.settle();
      assert.deepEqual(await state(s, want.page), want, key);
    }
    await s.page.click('#btnHitPrev');
    assert.deepEqual(await state(s, 1), { idx: 0, page: 1, box: '1' });
    await s.page.click('#btnHitPrev');
    await s.settle();
    assert.deepEqual(await state(s, 3), { idx: 2, page: 3, box: '3' });
    assert.equal(await s.eval(() => document.querySelectorAll('#pagesStage .page[data-page="3"] .overlay .hit').length), 1);
    assert.equal(s.calls('pdf.searchDocument').length, 1, 'stepping does not search again');

    // The hits and the term belong to their document: another tab draws none and starts with an
    // empty box, where F3 searches nothing; with a term typed there, F3 searches that document.
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
    await s.settle();
    assert.equal(await s.eval(() => document.querySelectorAll('#pagesStage .hit').length), 0);
    assert.equal(await s.eval(() => $('searchInput').value), '');
    await s.page.keyboard.press('F3');
    await s.settle();
    assert.equal(s.calls('pdf.searchDocument').length, 1);
    await s.page.fill('#searchInput', 'needle');
    await s.eval(() => document.activeElement.blur());
    await s.page.keyboard.press('F3');
    await s.settle();
    const again = s.calls('pdf.searchDocument');
    assert.equal(again.length, 2);
    assert.notEqual(again[1].a.doc_id, again[0].a.doc_id);
    assert.equal(await s.eval(() => $('toastBox').textContent), '无匹配');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('search: no match shows "无匹配"; an empty box clears; stepping without hits searches first', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'search.pdf'));
    await s.settle();
    await s.page.fill('#searchInput', 'haystack');
    await s.page.press('#searchInput', 'Enter');
    await s.settle();
    assert.deepEqual(await s.eval(() => [G.searchHits.length, G.activeHitIdx, $('toastBox').textContent]), [0, -1, '无匹配']);

    // Stepping with no hits runs the search of the box's text and selects the first hit.
    await s.page.fill('#searchInput', 'NEEDLE');
    await s.page.click('#btnHitNext');
    await s.settle();
    assert.equal(s.calls('pdf.searchDocument').length, 2);
    assert.deepEqual(await state(s), { idx: 0, page: 1, box: '1' });
    assert.equal(await s.eval(() => G.searchHits.length), 3, 'the search ignores case');

    await s.page.fill('#searchInput', '   ');
    await s.page.press('#searchInput', 'Enter');
    await s.settle();
    assert.equal(s.calls('pdf.searchDocument').length, 2, 'an empty text is not sent');
    assert.deepEqual(await s.eval(() => [G.searchHits.length, document.querySelectorAll('#pagesStage .hit').length]), [0, 0]);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

// A word hyphenated at a line end and a word the page draws as other glyphs with /ActualText are
// found as pdftotext finds them, each once, and copying the page gives them as words.
test('search: a hyphenated word and an /ActualText word are found, and copied as words', { skip }, async () => {
  const file = path.join(fixtures(), 'words.pdf');
  const reference = spawnSync('pdftotext', [file, '-'], { encoding: 'utf8' }).stdout;
  assert.match(reference, /hyphenated/);
  assert.match(reference, /Reiwa/);
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), file);
    await s.settle();
    for (const word of ['hyphenated', 'Reiwa']) {
      await s.page.fill('#searchInput', word);
      await s.page.press('#searchInput', 'Enter');
      await s.settle();
      assert.deepEqual(await s.eval(() => [G.searchHits.length, G.searchHits[0] && G.searchHits[0].page_no, $('hitCount').textContent]),
        [1, 1, '1/1'], word);
    }
    for (const gone of ['hyphen-', 'Xq7']) {
      await s.page.fill('#searchInput', gone);
      await s.page.press('#searchInput', 'Enter');
      await s.settle();
      assert.equal(await s.eval(() => G.searchHits.length), 0, gone);
    }
    const r = await s.eval(() => invoke('pdf.getPageText', { doc_id: activeDoc().doc_id, page_no: 1 }));
    assert.match(r.text, /A word hyphenated here\s+Era Reiwa begins/);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('search hits lie on the word\'s glyph edges as pdftotext measures them', { skip,
  todo: 'the native search estimates the hit box from an average glyph width: "needle" in "last needle" starts 8 points right of the word' }, async () => {
  const file = path.join(fixtures(), 'search.pdf');
  const s = await Session.start({});
  try {
    await s.ready;
    const doc = await s.eval((p) => openPath(p, '').then((d) => d.doc_id), file);
    const hits = await s.eval((id) => invoke('pdf.searchDocument', { doc_id: id, keyword: 'needle', match_case: false, whole_word: false })
      .then((r) => r.hits), doc);
    const want = referenceBoxes(file, 'needle');
    hits.forEach((h, i) => {
      for (const k of ['x', 'width']) assert.ok(Math.abs(h[k] - want[i][k]) <= 1.5, `hit ${i} ${k}: ${h[k]} vs ${want[i][k]}`);
    });
  } finally { await s.stop(); }
});

// Every hit of a long manual is reachable with "next": the count beside the arrows follows, the
// selected hit is drawn apart from the others, and the list marks the word in each snippet. The
// total is pdftotext's (ligatures read as their letters, a word hyphenated at a line end joined).
const MANUAL = '/usr/share/R/doc/manual/fullrefman.pdf';
const manualSkip = skip || (existsSync(MANUAL) ? false : `${MANUAL} is missing (package r-doc-pdf)`);
test('search: all hits of "defined" in the R reference manual reachable by next, with "n/N" shown', { skip: manualSkip, timeout: 600000 }, async () => {
  const run = spawnSync('pdftotext', [MANUAL, '-'], { encoding: 'utf8', maxBuffer: 256 << 20 });
  assert.equal(run.status, 0, run.stderr);
  const folded = run.stdout.replace(/\ufb01/g, 'fi').toLowerCase();
  const want = folded.split('defined').length - 1;
  assert.ok(want > 400, `pdftotext finds ${want}`);
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), MANUAL);
    await s.settle();
    await s.page.fill('#searchInput', 'defined');
    await s.page.press('#searchInput', 'Enter');
    await s.settle();
    assert.equal(await s.eval(() => G.searchHits.length), want);
    assert.equal(await s.eval(() => $('hitCount').textContent), `1/${want}`);
    // The list shows the word itself in every snippet.
    await s.eval(() => chooseSideTab('search'));
    const marks = await s.eval(() => [...document.querySelectorAll('#sideBody .item mark')].map((m) => m.textContent.toLowerCase()));
    assert.equal(marks.length, want);
    assert.ok(marks.every((m) => m === 'defined'), marks.find((m) => m !== 'defined'));
    const pages = await s.eval(() => G.searchHits.map((h) => h.page_no));
    // Every tenth step by the button, the others by F3 (the same step, quicker to drive).
    for (let i = 1; i < want; i++) {
      if (i % 10 === 0) await s.page.click('#btnHitNext');
      else {
        if (i % 10 === 1) await s.eval(() => document.activeElement.blur());
        await s.page.keyboard.press('F3');
      }
      if (i % 50 === 0 || i > want - 3) {
        assert.deepEqual(await s.eval(() => [G.activeHitIdx, $('hitCount').textContent]), [i, `${i + 1}/${want}`]);
      }
    }
    // The last hit is selected on its page, drawn apart from the others there.
    await s.settle();
    assert.equal(await s.eval(() => G.docsById[G.activeTabId].curPage), pages[want - 1]);
    await s.page.waitForFunction(() => document.querySelectorAll('#pagesStage .overlay .hit.cur').length === 1, null, { timeout: 20000 });
    await s.page.click('#btnHitNext');
    assert.deepEqual(await s.eval(() => [G.activeHitIdx, $('hitCount').textContent]), [0, `1/${want}`]);

    // Another tab's list and count are empty.
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
    await s.settle();
    assert.equal(await s.eval(() => document.querySelectorAll('#sideBody .item mark').length), 0);
    assert.equal(await s.eval(() => $('hitCount').textContent), '');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
