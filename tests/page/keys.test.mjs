// The key table: each key pressed on the real page against the real host, and what it changed.
// Actions another part of the page provides (saving, tool box, settings, About) are replaced by
// recorders: here only the call is checked.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Session, missing, closeBrowser, fixtures } from './harness.mjs';

const skip = missing() || false;
after(closeBrowser);

function snapshot() {
  const d = G.docsById[G.activeTabId];
  return {
    tab: d ? d.file_name : 'start', page: d ? d.curPage : 0, box: $('pageInput').value, zoom: $('zoomSelect').value,
    layout: $('displayModeSelect').value, color: $('colorModeSelect').value,
    modals: [...document.querySelectorAll('.modal-mask.open')].map((m) => m.id),
    menus: [...document.querySelectorAll('.pop.open')].map((m) => m.id),
    focus: document.activeElement ? document.activeElement.id : '', sidebar: $('sidebar').classList.contains('open'),
    scroll: Math.round($('viewport').scrollTop), full: !!document.fullscreenElement, stubs: window.__stubs.splice(0),
    toast: $('toastBox').textContent, tool: G.annotTool, hit: G.activeHitIdx,
    bars: ['titlebar', 'toolbar'].filter((id) => getComputedStyle($(id)).display !== 'none').length,
  };
}

function installStubs() {
  window.__stubs = [];
  for (const name of ['saveActive', 'saveAsActive', 'openToolbox', 'openSettings'])
    window[name] = (arg) => { window.__stubs.push(arg === undefined ? name : `${name}(${arg})`); };
  OV.openAboutModal = () => { window.__stubs.push('about'); };
  OV.closeAboutModal = () => { window.__stubs.push('closeAbout'); };
  window.print = () => { window.__stubs.push(`print ${document.querySelectorAll('#printStage .print-page').length}`); };
}

// key, a set-up run in the page first (or null), the fields of the snapshot it must show (a scroll
// distance for "scroll"), and the bridge request it must have sent (method and some arguments).
const SCROLL_STEP = 'max(180, 0.85 x viewport height)';
const TABLE = [
  ['Control+6', null, { layout: 'single', page: 1 }],
  ['n', null, { page: 2, box: '2' }], ['PageDown', null, { page: 3 }], ['ArrowRight', null, { page: 4 }],
  ['p', null, { page: 3, box: '3' }], ['PageUp', null, { page: 2 }], ['ArrowLeft', null, { page: 1 }],
  [' ', null, { page: 2 }], ['Shift+ ', null, { page: 1 }],
  ['End', null, { page: 5, box: '5' }], ['Home', null, { page: 1, box: '1' }],
  ['Control+7', null, { layout: 'facing' }], ['n', null, { page: 3 }], ['p', null, { page: 1 }],
  ['Control+8', null, { layout: 'book' }], ['Shift+F3', null, { page: 1, hit: -1 }],
  ['Control+1', null, { zoom: 'fit_page' }], ['Control+2', null, { zoom: 'fit_width' }],
  ['Control+3', null, { zoom: 'fit_content' }], ['Control+0', null, { zoom: '100%' }],
  ['+', null, { zoom: '125%' }], ['=', null, { zoom: '150%' }], ['-', null, { zoom: '125%' }],
  ['i', null, { color: '1' }], ['i', null, { color: '2' }], ['i', null, { color: '3' }], ['i', null, { color: '0' }],
  ['F12', () => $('sidebar').classList.remove('open'), { sidebar: true }], ['F12', null, { sidebar: false }],
  ['Control+f', () => { $('searchInput').value = 'abc'; }, { focus: 'searchInput', sel: [0, 3] }],
  ['Control+g', () => document.activeElement.blur(), { focus: 'pageInput', sel: [0, 1] }],
  ['n', () => $('pageInput').focus(), { page: 1, focus: 'pageInput' }],
  ['Escape', () => { $('pageInput').focus(); openModal('docPropsModal'); }, { focus: '', modals: ['docPropsModal'] }],
  ['Escape', () => {
    $('btnMainMenu').click(); openModal('pwdUnlockModal'); G.pendingUnlockPath = '/x.pdf';
    document.getElementById('annotBar').classList.add('open'); G.annotTool = 4;
  }, { modals: [], menus: [], tool: -1, stubs: ['closeAbout'], pending: '' }],
  ['Control+d', null, { modals: ['docPropsModal'] }], ['Escape', null, { modals: [], stubs: ['closeAbout'] }],
  ['Control+b', null, { toast: '已收藏' }, ['pdf.addFavorite', { page_no: 1, display_name: 'untitled · P.1' }]], // reportlab's title
  ['Control+b', () => { G.docsById[G.activeTabId].title = ' '; }, { toast: '已收藏' }, ['pdf.addFavorite', { display_name: 'mixed.pdf · P.1' }]],
  ['F1', null, { stubs: ['about'] }], ['Control+t', null, { stubs: ['openToolbox(merge)'] }],
  ['Control+,', null, { stubs: ['openSettings'] }], ['Control+s', null, { stubs: ['saveActive'] }],
  ['Control+Shift+S', null, { stubs: ['saveAsActive'] }],
  ['Control+o', 'cancel', { tab: 'mixed.pdf' }, ['pdf.pickAndOpenDocument', {}]],
  ['F3', () => { setDisplayMode('single'); G.searchHits = [2, 4].map((p) => ({ page_no: p, x: 1, y: 1, width: 9, height: 9, _docId: G.activeTabId })); G.activeHitIdx = 0; },
    { hit: 1, page: 4 }],
  ['F3', null, { hit: 0, page: 2 }], ['Shift+F3', null, { hit: 1, page: 4 }],
  ['Control+p', null, { toast: '正在准备打印全部页面...', stubs: ['print 5'] }],
  ['F5', () => { $('sidebar').classList.add('open'); setZoom('100%'); setDisplayMode('facing'); },
    { full: true, layout: 'single', zoom: 'fit_page', sidebar: false, bars: 0 }],
  ['F11', null, { full: false, layout: 'single', bars: 2 }],
  ['F11', null, { full: true, bars: 0 }], ['F5', null, { full: false, bars: 2 }],
  // Nothing selected: the current page's text is copied.
  ['Control+c', () => window.getSelection().removeAllRanges(), {}, ['pdf.copyText', {}]],
  ['j', () => { setDisplayMode('continuous'); setZoom('fit_width'); $('viewport').scrollTop = 400; }, { scroll: 90 }],
  ['k', null, { scroll: -90 }], [' ', null, { scroll: SCROLL_STEP }], ['Shift+ ', null, { scroll: `-${SCROLL_STEP}` }],
  ['r', () => { setDisplayMode('single'); goToPage(2); }, { tab: 'mixed.pdf' }, ['pdf.rotatePage', { page_no: 2, delta_degrees: 90, all_pages: false }]],
  ['Shift+R', null, { tab: 'mixed.pdf' }, ['pdf.rotatePage', { page_no: 2, delta_degrees: -90 }]],
];

test('the key table, key by key, on an open document', { skip }, async () => {
  const dir = fixtures();
  const s = await Session.start({ viewport: { width: 1100, height: 800 } });
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(dir, 'mixed.pdf'));
    await s.settle();
    await s.eval(installStubs);
    const height = await s.eval(() => $('viewport').clientHeight);
    for (const [i, [key, setup, want, sent]] of TABLE.entries()) {
      const label = `row ${i}: ${key}`;
      if (setup === 'cancel') s.control('cancel');  // the open dialog's answer
      else if (setup) await s.eval(setup);
      await s.settle();
      const before = await s.eval(snapshot);
      const sentBefore = s.sent.length;
      await s.page.keyboard.press(key);
      await s.settle();
      if (want.stubs && want.stubs.some((x) => x.startsWith('print'))) await s.page.waitForFunction(() => !G._printing);
      if (want.full !== undefined) await s.page.waitForFunction((f) => !!document.fullscreenElement === f, want.full, { timeout: 5000 }).catch(() => {});
      const got = await s.eval(snapshot);
      for (const [k, v] of Object.entries(want)) {
        if (k === 'scroll') {
          const step = Math.max(180, 0.85 * height);
          const dist = typeof v === 'number' ? v : (v.startsWith('-') ? -step : step);
          assert.ok(Math.abs(got.scroll - before.scroll - dist) <= 1, `${label}: scrolled ${got.scroll - before.scroll}, not ${dist}`);
        } else if (k === 'sel') {
          assert.deepEqual(await s.eval(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]), v, label);
        } else if (k === 'pending') {
          assert.equal(await s.eval(() => G.pendingUnlockPath), v, label);
        } else {
          assert.deepEqual(got[k], v, `${label}: ${k}`);
        }
      }
      if (sent) {
        const req = s.sent.slice(sentBefore).find((m) => m.m === sent[0]);
        assert.ok(req, `${label}: ${sent[0]} was not sent`);
        for (const [k, v] of Object.entries(sent[1])) assert.deepEqual(req.a[k], v, `${label}: ${sent[0]} ${k}`);
      }
      // Keys that are not about the page leave it where it was.
      if (want.page === undefined && want.scroll === undefined && want.hit === undefined)
        assert.equal(got.page, before.page, `${label}: the page stays`);
    }
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});

test('tab keys: Ctrl+Tab and Ctrl+Shift+Tab wrap through the start tab; Ctrl+W closes the document tab', { skip }, async () => {
  const dir = fixtures();
  const s = await Session.start({});
  try {
    await s.ready;
    await s.eval((p) => openPath(p, ''), path.join(dir, 'mixed.pdf'));
    await s.eval((p) => openPath(p, ''), path.join(dir, 'search.pdf'));
    await s.settle();
    const tab = () => s.eval(() => (G.docsById[G.activeTabId] ? G.docsById[G.activeTabId].file_name : 'start'));
    const walk = [['Control+Tab', 'start'], ['Control+Tab', 'mixed.pdf'], ['Control+Tab', 'search.pdf'],
      ['Control+Shift+Tab', 'mixed.pdf'], ['Control+Shift+Tab', 'start'], ['Control+Shift+Tab', 'search.pdf']];
    for (const [key, want] of walk) {
      await s.page.keyboard.press(key);
      await s.settle();
      assert.equal(await tab(), want, key);
    }
    await s.page.keyboard.press('Control+w');
    await s.settle();
    assert.equal(await tab(), 'mixed.pdf');
    assert.deepEqual(s.calls('pdf.closeDocument').length, 1);
    assert.equal(await s.eval(() => document.querySelectorAll('#tabStrip .tab').length), 2);
    // The start tab has nothing to close.
    await s.eval(() => activateTab('start'));
    await s.page.keyboard.press('Control+w');
    await s.settle();
    assert.equal(s.calls('pdf.closeDocument').length, 1);
    assert.deepEqual(s.errors, []);
  } finally { await s.stop(); }
});
