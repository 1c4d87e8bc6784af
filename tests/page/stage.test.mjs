// The current page of the continuous stage is the reader's place: a new window size, a redraw for
// it and a restart in another window size keep it, and a page turn lands while the window settles.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures, makeHome, removeHome } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

// Where the reader stands: the current page, the page box, the page on the reading line (38 %
// down the viewport; 0 between pages), the fraction of the current page on that line and its
// frame's top in the viewport.
function place() {
  const doc = G.docsById[G.activeTabId], vp = $('viewport'), top = vp.getBoundingClientRect().top;
  const line = top + vp.clientHeight * 0.38;
  const frames = [...document.querySelectorAll('#pagesStage .page')];
  const at = frames.find((f) => { const r = f.getBoundingClientRect(); return r.top <= line && r.bottom >= line; });
  const r = frames.find((f) => Number(f.dataset.page) === doc.curPage).getBoundingClientRect();
  return { page: doc.curPage, box: $('pageInput').value, at: at ? Number(at.dataset.page) : 0,
    offset: (line - r.top) / r.height, top: Math.round(r.top - top) };
}

// Waits until no turn moves and every frame has the size the viewport gives it (the redraw that
// follows a resize has run), then until the page has answered everything.
async function stageSettled(s) {
  await s.page.waitForFunction(() => {
    const doc = G.docsById[G.activeTabId], vp = $('viewport');
    return !(window.stageScroll || {}).turn && [...document.querySelectorAll('#pagesStage .page')].every((f) =>
      f.offsetWidth === computePageDisplaySize(pageMeta(doc, Number(f.dataset.page)), doc.zoomMode, doc.extraRotation, 1,
        vp.clientWidth, vp.clientHeight).width);
  }, null, { timeout: 20000 });
  await s.settle();
}

// Records the current page after every scroll event the stage handles.
function watchPages() {
  window.__seen = [];
  $('viewport').addEventListener('scroll', () => window.__seen.push(G.docsById[G.activeTabId].curPage));
}

// A user's scroll (not the page's own positioning) that puts 60 % down page 3 on the reading line.
function scrollIntoPage3() {
  const vp = $('viewport'), f = document.querySelector('#pagesStage .page[data-page="3"]');
  const r = f.getBoundingClientRect();
  vp.scrollTop += r.top + 0.6 * r.height - (vp.getBoundingClientRect().top + 0.38 * vp.clientHeight);
}

async function openMixed(s) {
  await s.ready;
  await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
  await s.settle();
}

test('window sizes mid-document keep the current page and the place in it', { skip }, async () => {
  // mixed.pdf: upright and landscape pages, so that a new width moves the pages by different amounts.
  const s = await Session.start({ viewport: { width: 1200, height: 800 } });
  try {
    await openMixed(s);
    await s.eval(watchPages);
    await s.eval(scrollIntoPage3);
    await s.settle();
    const start = await s.eval(place);
    assert.deepEqual([start.page, start.box, start.at], [3, '3', 3]);
    assert.ok(Math.abs(start.offset - 0.6) < 0.01, `offset ${start.offset}`);
    const stored = s.calls('pdf.updateViewState').length;

    for (const viewport of [{ width: 700, height: 900 }, { width: 1500, height: 500 }, { width: 900, height: 420 },
      { width: 1200, height: 800 }]) {
      await s.page.setViewportSize(viewport);
      await stageSettled(s);
      const got = await s.eval(place);
      const label = `${viewport.width}x${viewport.height}`;
      assert.deepEqual([got.page, got.box, got.at], [3, '3', 3], label);
      assert.ok(Math.abs(got.offset - start.offset) < 0.01, `${label}: offset ${got.offset}, was ${start.offset}`);
    }
    assert.deepEqual([...new Set(await s.eval(() => window.__seen))], [3], 'no scroll on the way moved the page');
    assert.deepEqual(s.calls('pdf.updateViewState').slice(stored).filter((m) => m.a.last_page !== 3), []);

    // The sidebar opening and closing narrows and widens the stage: the same.
    for (const round of [1, 2]) {
      await s.eval(() => toggleSidebar());
      await stageSettled(s);
      const got = await s.eval(place);
      assert.deepEqual([got.page, got.at], [3, 3], `sidebar ${round}`);
      assert.ok(Math.abs(got.offset - start.offset) < 0.01, `sidebar ${round}: offset ${got.offset}`);
    }
    // A zoom change is a new view: the current page comes to the top.
    await s.eval(() => setZoom('75%'));
    await s.settle();
    assert.deepEqual(await s.eval(place).then((p) => [p.page, p.top]), [3, 14]);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('a page turn lands while the window settles, and without its smooth scroll', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 900, height: 500 } });
  try {
    await openMixed(s);
    await s.eval(watchPages);
    // The turn starts, then the window takes its size in steps (as a window being shown does),
    // each before the smooth scroll could arrive.
    await s.eval(() => goToPage(2));
    for (const viewport of [{ width: 1000, height: 600 }, { width: 1100, height: 700 }, { width: 1200, height: 800 }])
      await s.page.setViewportSize(viewport);
    await stageSettled(s);
    assert.deepEqual(await s.eval(place).then((p) => [p.page, p.box, p.top]), [2, '2', 14]);
    assert.deepEqual([...new Set(await s.eval(() => window.__seen))].filter((p) => p !== 2), []);
    assert.equal(s.calls('pdf.updateViewState').at(-1).a.last_page, 2);

    // A smooth scroll that never comes: the turn jumps to its page.
    await s.eval(() => { $('viewport').scrollTo = () => {}; goToPage(4); });
    await s.page.waitForFunction(() => !stageScroll.turn, null, { timeout: 10000 });
    await s.settle();
    assert.deepEqual(await s.eval(place).then((p) => [p.page, p.box, p.top]), [4, '4', 14]);
    const last = s.calls('pdf.updateViewState').at(-1).a;
    assert.equal(last.last_page, 4);
    assert.equal(last.scroll_y, await s.eval(() => Math.round($('viewport').scrollTop)), 'the stored position is where the turn went');

    // The reader's wheel during a turn takes over: the page follows the reader's scrolling again.
    await s.eval(() => { delete $('viewport').scrollTo; goToPage(1); });
    await s.page.mouse.move(600, 400);
    await s.page.mouse.wheel(0, 60);
    await s.page.waitForFunction(() => !stageScroll.turn, null, { timeout: 10000 });
    await s.settle();
    const after = await s.eval(place);
    assert.ok(after.at === 0 || after.page === after.at, `the page follows the reader: ${JSON.stringify(after)}`);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('a restart in another window size comes back on the stored page', { skip }, async () => {
  const home = makeHome();
  try {
    let s = await Session.start({ home, viewport: { width: 1200, height: 800 } });
    try {
      await openMixed(s);
      await s.eval(() => {
        const vp = $('viewport'), f = document.querySelector('#pagesStage .page[data-page="4"]');
        const r = f.getBoundingClientRect();
        vp.scrollTop += r.top + 0.3 * r.height - (vp.getBoundingClientRect().top + 0.38 * vp.clientHeight);
      });
      // The view state is stored once the scrolling has rested.
      await s.page.waitForFunction(() => G.docsById[G.activeTabId].curPage === 4);
      for (let i = 0; i < 400 && !s.calls('pdf.updateViewState').some((m) => m.a.last_page === 4); i++) await s.settle();
      const last = s.calls('pdf.updateViewState').at(-1).a;
      assert.equal(last.last_page, 4);
      assert.ok(last.scroll_y > 0);
    } finally { await s.stop(); }

    // Smaller and wider windows: the stored position would show other pages there.
    for (const viewport of [{ width: 600, height: 500 }, { width: 1600, height: 900 }]) {
      s = await Session.start({ home, viewport });
      try {
        await s.ready;
        await s.settle();
        // The document comes back with the session's tabs; opened again when it did not.
        if ((await s.eval(() => G.activeTabId)) === 'start') await openMixed(s);
        const got = await s.eval(place);
        assert.deepEqual([got.page, got.box], [4, '4'], `${viewport.width}x${viewport.height}`);
        assert.ok(got.at === 4 || got.top === 14, `page 4 is the one shown: ${JSON.stringify(got)}`);
        assert.deepEqual(s.calls('pdf.updateViewState').filter((m) => m.a.last_page !== 4), []);
      } finally { await s.stop(); }
    }
  } finally { removeHome(home); }
});

test('a stage asked for before the viewport has a size is drawn for the size it gets', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1200, height: 800 } });
  try {
    await s.ready;
    await s.settle();
    // The window is still being mapped: the viewport takes no room yet.
    await s.eval(() => { $('viewport').style.display = 'none'; });
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    await s.eval(() => { $('viewport').style.display = ''; });
    await stageSettled(s);
    const got = await s.eval(() => {
      const vp = $('viewport'), frames = [...document.querySelectorAll('#pagesStage .page')];
      return { frames: frames.length, pages: G.docsById[G.activeTabId].page_count, width: vp.clientWidth,
        widest: Math.max(...frames.map((f) => f.offsetWidth)), overflow: vp.scrollWidth - vp.clientWidth };
    });
    assert.equal(got.frames, got.pages);
    // Fit to width: the pages use the viewport's width, the scroll bar's room taken off, and nothing
    // sticks out sideways.
    assert.ok(got.widest > 320 && got.widest <= got.width, JSON.stringify(got));
    assert.ok(got.overflow <= 0, JSON.stringify(got));
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('a zoom keeps the drawings around the current page; a page drawn far away comes back drawn', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1000, height: 700 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
    await s.settle();
    await s.eval(() => { setDisplayMode('continuous'); setZoom('fit_width'); });
    const drawn = (n) => !!document.querySelector(`#pagesStage .page[data-page="${n}"] svg`);
    // The reader's own scroll to page n's top (not a page turn, which draws its page itself).
    const scrollTo = (n) => {
      const vp = $('viewport'), f = document.querySelector(`#pagesStage .page[data-page="${n}"]`);
      vp.scrollTop += f.getBoundingClientRect().top - vp.getBoundingClientRect().top - 14;
    };
    for (const n of [40, 60]) {
      await s.eval(scrollTo, n);
      await s.page.waitForFunction(drawn, n, { timeout: 20000 });
      await s.settle();
    }
    assert.equal(await s.eval(() => G.docsById[G.activeTabId].curPage), 60);
    const asked = s.calls('pdf.renderPage').length;
    await s.eval(() => setZoom('50%'));
    await stageSettled(s);
    const after = await s.eval(() => [40, 59, 60, 61].map((n) =>
      !!document.querySelector(`#pagesStage .page[data-page="${n}"] svg`)));
    assert.deepEqual(after, [false, true, true, true], 'page 40 went back to an empty frame, 59 to 61 kept theirs');
    assert.ok(!s.calls('pdf.renderPage').slice(asked).some((m) => m.a.page_no === 60), 'the current page is not asked again');
    // Scrolled back to, the emptied frame draws again.
    await s.eval(scrollTo, 40);
    await s.page.waitForFunction(drawn, 40, { timeout: 20000 });
    const frame = await s.eval(() => {
      const f = document.querySelector('#pagesStage .page[data-page="40"]'), doc = G.docsById[G.activeTabId];
      return [f.querySelector('.badge').textContent, f.offsetWidth === computePageDisplaySize(pageMeta(doc, 40), '50%', 0, 1, 0, 0).width];
    });
    assert.deepEqual(frame, ['40 / 300', true]);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('a new stage asks for its neighbour pages only once the current page is drawn', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1000, height: 700 } });
  try {
    await s.ready;
    // Each page request notes the pages whose drawings are in the stage at that moment.
    await s.eval(() => {
      window.__asked = [];
      const ask = invoke;
      window.invoke = function (method, payload) {
        if (method === 'pdf.renderPage') {
          const drawn = [...document.querySelectorAll('#pagesStage .page')].filter((f) => f.querySelector('svg'));
          window.__asked.push({ page: payload.page_no, drawn: drawn.map((f) => Number(f.dataset.page)) });
        }
        return ask.apply(this, arguments);
      };
    });
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
    await s.page.waitForFunction(() => !!document.querySelector('#pagesStage .page[data-page="2"] svg'), null,
      { timeout: 20000 });
    const asked = await s.eval(() => window.__asked);
    assert.deepEqual(asked[0], { page: 1, drawn: [] }, JSON.stringify(asked));
    const second = asked.find((a) => a.page === 2);
    assert.ok(second && second.drawn.includes(1), JSON.stringify(asked));
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('an opened document\'s stage is built with its current page drawn, or without it when the drawing is late', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1000, height: 700 } });
  try {
    await s.ready;
    // Notes, each time a stage is built, whether its current page is drawn in it; page requests
    // are held back while window.__hold is set. The wait for the first drawing is long here, so
    // that a slow host still answers within it.
    await s.eval(() => {
      OPEN_DRAWING_WAIT_MS = 60000;
      window.__built = [];
      window.__held = [];
      const build = renderDocumentStage, ask = invoke;
      window.renderDocumentStage = function () {
        build.apply(this, arguments);
        const doc = activeDoc();
        if (doc) window.__built.push(!!document.querySelector(`#pagesStage .page[data-page="${doc.curPage}"] svg`));
      };
      window.invoke = function (method) {
        if (method === 'pdf.renderPage' && window.__hold) {
          const args = arguments, self = this;
          return new Promise((done) => window.__held.push(() => done(ask.apply(self, args))));
        }
        return ask.apply(this, arguments);
      };
    });
    const drawn = (n) => !!document.querySelector(`#pagesStage .page[data-page="${n}"] svg`);
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
    await s.page.waitForFunction(drawn, 1, { timeout: 20000 });
    assert.deepEqual(await s.eval(() => window.__built), [true], 'one stage, built with page 1 drawn');
    assert.equal(s.calls('pdf.renderPage').filter((m) => m.a.page_no === 1).length, 1, 'page 1 asked once');

    // A drawing that does not come in time: the stage is built empty and draws its page itself.
    await s.eval(() => { closeTabNow(G.activeTabId); window.__built = []; window.__hold = true; OPEN_DRAWING_WAIT_MS = 50; });
    await s.settle();
    const opened = s.eval((p) => openPath(p, '').then((doc) => !!doc), path.join(fixtures(), 'long.pdf'));
    await s.page.waitForFunction(() => window.__built.length > 0, null, { timeout: 5000 });
    assert.deepEqual(await s.eval(() => window.__built), [false]);
    await s.eval(() => { window.__hold = false; window.__held.forEach((go) => go()); });
    assert.equal(await opened, true);
    await s.page.waitForFunction(drawn, 1, { timeout: 20000 });

    // A document closed while its drawing is on its way is not shown.
    await s.eval(() => {
      closeTabNow(G.activeTabId);
      window.__built = [];
      window.__held = [];
      window.__hold = true;
      OPEN_DRAWING_WAIT_MS = 60000;
    });
    await s.settle();
    const closed = s.eval((p) => openPath(p, '').then((doc) => doc), path.join(fixtures(), 'long.pdf'));
    await s.page.waitForFunction(() => window.__held.length > 0 && Object.keys(G.docsById).length > 0, null,
      { timeout: 5000 });
    await s.eval(() => closeTabNow(Object.keys(G.docsById)[0]));
    await s.eval(() => { window.__hold = false; window.__held.forEach((go) => go()); });
    assert.equal(await closed, null);
    assert.deepEqual(await s.eval(() => [G.activeTabId, window.__built]), ['start', []]);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('the host\'s first drawing goes once every page in view is drawn, not only the current one', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1000, height: 1600 } });
  try {
    await s.ready;
    // At the hand-over: the frames in view, and those of them still without a drawing.
    await s.eval(() => {
      window.__handOver = null;
      const ask = invoke;
      window.invoke = function (method) {
        if (method === 'win.pageShown' && !window.__handOver) {
          const vp = $('viewport').getBoundingClientRect();
          const inView = [...document.querySelectorAll('#pagesStage .page')].filter((f) => {
            const r = f.getBoundingClientRect();
            return r.bottom > vp.top && r.top < vp.bottom;
          });
          window.__handOver = { inView: inView.length,
            empty: inView.filter((f) => !f.querySelector('svg')).map((f) => Number(f.dataset.page)) };
        }
        return ask.apply(this, arguments);
      };
    });
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
    await s.page.waitForFunction(() => !!window.__handOver, null, { timeout: 20000 });
    const handOver = await s.eval(() => window.__handOver);
    assert.ok(handOver.inView >= 2, JSON.stringify(handOver));
    assert.deepEqual(handOver.empty, []);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('pages that come in with another size than the open gave them move the pages around the reader\'s place, not it', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1200, height: 800 } });
  try {
    await openMixed(s);
    await s.eval(scrollIntoPage3);
    await s.settle();
    const start = await s.eval(place);
    assert.deepEqual([start.page, start.at], [3, 3]);
    // Page 3's drawing arrives again listing pages 1 and 2 (above it) with other sizes.
    const heights = await s.eval(() => {
      const doc = G.docsById[G.activeTabId], f = stageFrames[3];
      const before = [1, 2].map((p) => stageFrames[p].offsetHeight);
      showRender(doc, f, Object.assign({}, f._renderReply, { sizes_changed: [
        { page_no: 1, width_pt: 300, height_pt: 900, rotation: 0 },
        { page_no: 2, width_pt: 900, height_pt: 300, rotation: 90 }] }));
      return { before, meta: [1, 2].map((p) => [pageMeta(doc, p).width_pt, pageMeta(doc, p).rotation]) };
    });
    assert.deepEqual(heights.meta, [[300, 0], [900, 90]]);
    await stageSettled(s);
    const after = await s.eval(() => [1, 2].map((p) => stageFrames[p].offsetHeight));
    assert.ok(after[0] > heights.before[0], `page 1 grew: ${after[0]} > ${heights.before[0]}`);
    const got = await s.eval(place);
    assert.deepEqual([got.page, got.at], [3, 3]);
    assert.ok(Math.abs(got.offset - start.offset) < 0.01, `offset ${got.offset}, was ${start.offset}`);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
