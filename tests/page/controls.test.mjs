// The page's own controls as a user meets them: drop-downs readable on the dark bars, page text
// selectable by dragging, every tab reachable, the About logo, the search box's keys, the start
// tab's resting controls and the page box.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

// The contrast ratio of two CSS colours (WCAG 2 relative luminance).
function contrastOfSelects() {
  const lum = (css) => {
    const [r, g, b] = css.match(/[\d.]+/g).slice(0, 3).map(Number).map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  return [...document.querySelectorAll('select')].map((el) => {
    const st = getComputedStyle(el);
    const [a, b] = [lum(st.color), lum(st.backgroundColor)].sort((x, y) => y - x);
    return { id: el.id, appearance: st.appearance || st.webkitAppearance, ratio: (a + 0.05) / (b + 0.05) };
  });
}

test('drop-downs of the tool bar and of Settings are drawn by the page in readable colours', { skip }, async () => {
  const s = await Session.start({});
  try {
    await s.ready;
    await s.settle();
    await s.eval(() => { if (typeof openSettings === 'function') openSettings(); });
    await s.settle();
    const selects = await s.eval(contrastOfSelects);
    assert.ok(selects.length >= 8, `tool bar and Settings selects: ${selects.length}`);
    for (const sel of selects) {
      assert.equal(sel.appearance, 'none', `${sel.id} is drawn by the page`);
      assert.ok(sel.ratio >= 4.5, `${sel.id}: contrast ${sel.ratio.toFixed(2)}`);
    }
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('dragging over page text selects it; links still answer clicks', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1100, height: 800 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    await s.page.waitForSelector('#pagesStage .page[data-page="1"] svg');
    // The element under a point of page 1's text is the page's drawing, not the overlay.
    const hit = await s.eval(() => {
      const f = document.querySelector('#pagesStage .page[data-page="1"]'), r = f.getBoundingClientRect();
      const el = document.elementFromPoint(r.left + r.width * 0.3, r.top + Math.min(r.height * 0.5, 300));
      const link = f.querySelector('.overlay .link');
      if (link) link.scrollIntoView({ block: 'center' });
      const lr = link ? link.getBoundingClientRect() : null;
      const atLink = lr ? document.elementFromPoint(lr.left + lr.width / 2, lr.top + lr.height / 2) : null;
      return { overlay: !!(el && el.closest('.overlay')), content: !!(el && el.closest('.content')), link: !!(atLink && atLink.classList.contains('link')),
        select: getComputedStyle(f.querySelector('.content')).userSelect };
    });
    assert.deepEqual(hit, { overlay: false, content: true, link: true, select: 'text' });
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('every tab stays reachable when the strip is full; About shows the logo', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 900, height: 700 } });
  try {
    await s.ready;
    const names = ['mixed.pdf', 'forms.pdf', 'search.pdf', 'long.pdf', 'notes.txt', 'mixed.pdf'];
    for (const name of names) await s.eval((p) => openPath(p, ''), path.join(fixtures(), name));
    await s.settle();
    // Eight tabs at 900 pixels: the active one (the last opened) is scrolled into the strip.
    const seen = await s.eval(() => {
      const strip = $('tabStrip').getBoundingClientRect(), tab = document.querySelector('#tabStrip .tab.active').getBoundingClientRect();
      return { tabs: document.querySelectorAll('#tabStrip .tab').length, inside: tab.left >= strip.left - 1 && tab.right <= strip.right + 1,
        scrolls: $('tabStrip').scrollWidth > $('tabStrip').clientWidth };
    });
    assert.ok(seen.tabs >= 6 && seen.inside, JSON.stringify(seen));
    // Going to the start tab brings the first tab back into view.
    await s.eval(() => activateTab('start'));
    assert.ok(await s.eval(() => $('tabStrip').scrollLeft === 0));

    await s.eval(() => OV.openAboutModal());
    await s.settle();
    const logo = await s.eval(() => {
      const img = document.querySelector('img.ov-about-logo');
      return img ? new Promise((ok) => { if (img.complete) ok(img.naturalWidth); else img.onload = img.onerror = () => ok(img.naturalWidth); }) : -1;
    });
    assert.ok(logo > 0, `the About logo loads (natural width ${logo})`);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('search box keys, each tab its own term; the start tab rests its controls; the page box takes digits', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1100, height: 800 } });
  try {
    await s.ready;
    // The start tab: no page to show, so no page number and no live view controls.
    const rest = await s.eval(() => ({ box: $('pageInput').value, total: $('pageTotalLabel').textContent,
      disabled: ['pageInput', 'zoomSelect', 'btnZoomIn', 'btnNext', 'searchInput'].every((id) => $(id).disabled) }));
    assert.deepEqual(rest, { box: '', total: '', disabled: true });

    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'search.pdf'));
    await s.settle();
    assert.equal(await s.eval(() => $('zoomSelect').disabled), false);
    await s.page.fill('#searchInput', 'needle');
    await s.page.press('#searchInput', 'Enter');
    await s.settle();
    const hits = await s.eval(() => G.searchHits.length);
    assert.ok(hits >= 2, `hits ${hits}`);
    const searches = () => s.sent.filter((m) => m.m === 'pdf.searchDocument').length;
    const asked = searches();
    // Enter and F3 in the box go on to the next hit, Shift+Enter back; no new search.
    for (const [key, want] of [['Enter', 1], ['F3', 2 % hits], ['Shift+Enter', 1]]) {
      await s.page.press('#searchInput', key);
      await s.settle();
      assert.equal(await s.eval(() => G.activeHitIdx), want, key);
    }
    assert.equal(searches(), asked);
    // Another document starts with an empty box; coming back shows this one's term.
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'mixed.pdf'));
    await s.settle();
    assert.equal(await s.eval(() => $('searchInput').value), '');
    await s.eval(() => activateTab(docOrder[0]));
    assert.equal(await s.eval(() => $('searchInput').value), 'needle');

    await s.page.fill('#pageInput', '');
    await s.page.type('#pageInput', '2+--x1');
    assert.equal(await s.eval(() => $('pageInput').value), '21');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

// The page box as a busy window hands it on: keys typed between the presses of a triple click
// (the browser may deliver them so while the page is drawing a heavy first page), and the view
// scrolling while a number is typed (the stage settling after the first drawing). The number typed
// is the one entered; one left unentered gives way to the page shown when the box is left.
test('the page box keeps the number typed through a triple click and a scroll', { skip }, async () => {
  const s = await Session.start({ viewport: { width: 1100, height: 800 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(fixtures(), 'long.pdf'));
    await s.settle();
    const r = await (await s.page.$('#pageInput')).boundingBox();
    await s.page.mouse.move(r.x + r.width / 2, r.y + r.height / 2);
    for (const [count, key] of [[1, '2'], [2, '4'], [3, '6']]) {
      await s.page.mouse.down({ clickCount: count });
      await s.page.keyboard.type(key);
      await s.page.mouse.up({ clickCount: count });
    }
    assert.equal(await s.eval(() => $('pageInput').value), '246');

    await s.page.keyboard.press('Backspace');
    await s.eval(() => {
      const vp = $('viewport');
      vp.scrollTop += document.querySelector('#pagesStage .page[data-page="10"]').getBoundingClientRect().top - vp.getBoundingClientRect().top;
    });
    await s.page.waitForFunction(() => G.docsById[G.activeTabId].curPage >= 9, null, { timeout: 10000 });
    assert.equal(await s.eval(() => $('pageInput').value), '24', 'the scroll took the digits typed');
    await s.page.keyboard.type('6');
    await s.page.keyboard.press('Enter');
    await s.settle();
    assert.equal(await s.eval(() => [G.docsById[G.activeTabId].curPage, $('pageInput').value].join()), '246,246');

    await s.page.keyboard.type('9');
    await s.eval(() => $('pageInput').blur());
    assert.equal(await s.eval(() => $('pageInput').value), '246');
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
